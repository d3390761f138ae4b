# shellcheck shell=bash
# Pellmoor shell integration (generated). A bash pane starts as a login shell in POSIX mode
# with --noprofile, so that bash reads only this file (named by ENV) at start-up. It turns POSIX
# mode off again and sources the login startup files in bash's own order; bash reads the
# history after this file, with the user's history settings already in force.
#
# After start-up the integration lives only where bash invites it: the start of PROMPT_COMMAND
# (the line's end with its status, the folder, the prompt's start) and PS0 (the line's start,
# named by its text in the history), or under bash-preexec its hook arrays. Nothing of ours
# runs while a line runs.
#
# The hooks' text is strings that bash expands or runs itself, so most of this file is quoted
# on purpose.
# shellcheck disable=SC2016
builtin set +o posix
builtin shopt -u inherit_errexit
if [ -n "${PELLMOOR_USER_ENV+x}" ]; then
  ENV=$PELLMOOR_USER_ENV
  builtin unset PELLMOOR_USER_ENV
else
  builtin unset ENV
fi
# POSIX mode names ~/.sh_history as the history file unless one came from the environment.
if [[ ${HISTFILE-} == "$HOME/.sh_history" && ${HISTFILE@a} != *x* ]]; then
  HISTFILE=$HOME/.bash_history
fi

# Everything that runs after the startup files runs under the user's shell options (set -euo
# pipefail, posix mode, a DEBUG trap under extdebug): every command of ours succeeds and reads
# no unset name, and no prompt string of ours holds a "!" (which POSIX mode turns into the
# history number). It is all defined here, before the startup files, so that their DEBUG and
# RETURN traps see one call of ours at start-up.
#
# The state between the hooks, numbers so that PS0 can set them by arithmetic:
# __pellmoor_open is 1 while a line PS0 started has not ended (2 for one started under
# bash-preexec by its preexec: a line from the editor); __pellmoor_gate is emptied by our prompt
# hook and set by PS0, which so finds it set when no hook of ours ran since the line before. The
# arrays hold what PS0 works out, by the line's command number; the prompt hook empties them.
__pellmoor_hide=x
__pellmoor_nil=""
__pellmoor_open=0
__pellmoor_gate=""
__pellmoor_history=0
__pellmoor_t=()
__pellmoor_s=()
__pellmoor_u=("")
__pellmoor_v=()
__pellmoor_w=()
__pellmoor_x=()
__pellmoor_y=()
__pellmoor_url=""
__pellmoor_odd=""
__pellmoor_ps0=""
__pellmoor_astray=""
__pellmoor_fix=""
__pellmoor_status=0
__pellmoor_q=""
# The line's end by __pellmoor_open: none, with the status, without one.
__pellmoor_end=('%.0s' '\033]133;D;%s\007' '\033]133;D%.0s\007')
# The same at the next line's PS0, where a line's end reached no hook of ours.
__pellmoor_late=('' $'\033]133;D;' $'\033]133;D')
__pellmoor_late_status=('' 1 '')

# The folder, percent-encoded where a file URL's path needs it: every ASCII byte that is
# neither unreserved, a sub-delimiter, ":", "@" nor "/"; bytes from 0x80 up stay as they are.
# Only a folder with such a character calls it.
__pellmoor_urlencode() {
  local LC_ALL=C __s="$PWD" __out="" __c __i __n
  for ((__i = 0; __i < ${#__s}; __i++)); do
    __c="${__s:__i:1}"
    case "$__c" in
      [A-Za-z0-9/._~\!\$\&\'\(\)\*+,\;=:@-]) __out+="$__c" ;;
      *)
        builtin printf -v __n '%d' "'$__c"
        if ((__n < 0 || __n > 127)); then
          __out+="$__c"
        else
          builtin printf -v __c '%%%02X' "$__n"
          __out+="$__c"
        fi
        ;;
    esac
  done
  __pellmoor_url="$__out"
  return 0
}

# The prompt hook, as text at the start of PROMPT_COMMAND (its element 0): the line's status,
# the line's end where one is open, the folder and the prompt's start. It comes before the
# user's prompt commands, and hands them the line's status: a DEBUG trap that times a line
# from its first command (liquidprompt's, a timer in the rc) takes the user's last prompt
# command as the prompt's last and starts timing after it. So the prompt's start mark comes
# before what the user's prompt commands print. It calls no function of ours (so a user's
# RETURN trap under set -T does not run for it) unless something needs mending (a folder to
# encode, PS0 without ours, ours not first) or the status to hand on is above 1. Each of its
# commands names us first, as a user's DEBUG trap sees it.
# shellcheck disable=SC1003 # the bracket expression holds a quote
__pellmoor_hook_head='__pellmoor_status=$? __pellmoor_gate= __pellmoor_t=() __pellmoor_s=() __pellmoor_u=("") __pellmoor_v=() __pellmoor_w=() __pellmoor_x=() __pellmoor_y=() __pellmoor_history=${HISTCMD-0} __pellmoor_url=$PWD __pellmoor_odd=${PWD//[-A-Za-z0-9\/._~\!\$\&\'"'"'\(\)\*+,\;=:@]} __pellmoor_ps0=x${PS0-} __pellmoor_ps0=${__pellmoor_ps0/#*__pellmoor_open=1*}'
__pellmoor_hook_tail=' __pellmoor_fix=$__pellmoor_odd$__pellmoor_ps0$__pellmoor_astray
__pellmoor_q= ${__pellmoor_fix:+$__pellmoor_mend}
__pellmoor_q= builtin ${__pellmoor_printf-:} "${__pellmoor_end[__pellmoor_open]-}"'"'"'\033]7;file://%s%s\007\033]133;A\007'"'"' "$__pellmoor_status${__pellmoor_nil[__pellmoor_open=0]-}" "${HOSTNAME//[[:cntrl:]]}" "$__pellmoor_url"'
# In PROMPT_COMMAND it also sees whether it is still first, and ends with the line's status: in
# an && list, which errexit passes by.
__pellmoor_hook=$__pellmoor_hook_head' __pellmoor_astray=x${PROMPT_COMMAND[0]-} __pellmoor_astray=${__pellmoor_astray/#"x$__pellmoor_hook"*}'$__pellmoor_hook_tail'
__pellmoor_q= ${__pellmoor_pass[__pellmoor_status > 1 ? 2 : __pellmoor_status]} && __pellmoor_q='
__pellmoor_pass=(true false __pellmoor_exit)
__pellmoor_exit() { return "$__pellmoor_status"; }

# Whether a variable can be assigned: not read-only (read without nounset's complaint).
__pellmoor_writable() {
  local - __a
  builtin set +u
  builtin eval "__a=\${$1@a}"
  [[ $__a != *r* ]]
}
# One call mends whatever needs it. The hook calls it and printf by names it reads from variables:
# where the user exports PROMPT_COMMAND, a bash started inside the pane finds neither, and
# prints nothing of ours.
__pellmoor_mend=__pellmoor_mend
__pellmoor_printf="printf"
__pellmoor_mend() {
  [[ -z $__pellmoor_odd ]] || __pellmoor_urlencode
  if [[ -n $__pellmoor_ps0 ]] && __pellmoor_writable PS0; then PS0=$__pellmoor_ps0_text${PS0-}; fi
  [[ -z $__pellmoor_astray ]] || __pellmoor_first
  __pellmoor_odd="" __pellmoor_ps0="" __pellmoor_astray=""
  return 0
}
# Ours first in PROMPT_COMMAND again, where PS0 put it back after the user's elements or the
# user put something before it ("PROMPT_COMMAND=\"mine; $PROMPT_COMMAND\""). A string stays a
# string.
__pellmoor_first() {
  __pellmoor_writable PROMPT_COMMAND || return 0
  local - __i __e
  builtin set +u
  for __i in ${PROMPT_COMMAND[@]+"${!PROMPT_COMMAND[@]}"}; do
    __e=${PROMPT_COMMAND[__i]}
    if [[ $__e == "$__pellmoor_hook" ]]; then
      builtin unset -v 'PROMPT_COMMAND[__i]'
    elif [[ $__e == *"$__pellmoor_hook"* ]]; then
      __e=${__e//"$__pellmoor_hook"$'\n'/}
      PROMPT_COMMAND[__i]=${__e//"$__pellmoor_hook"/}
    fi
  done
  __e=$__pellmoor_hook${PROMPT_COMMAND[0]:+$'\n'${PROMPT_COMMAND[0]}}
  # shellcheck disable=SC2178 # a string stays a string
  if [[ ${PROMPT_COMMAND@a} == *a* ]]; then PROMPT_COMMAND[0]=$__e; else PROMPT_COMMAND=$__e; fi
  return 0
}

# PS0, expanded by bash as a line the user entered starts, after the line went into the history:
#  - a line still open (its end reached no hook of ours: it took our prompt command away, or
#    under bash-preexec it came from the editor) ends here, with the status it left;
#  - where no hook of ours ran at the prompt before, ours go back in (below);
#  - the line starts, named by its history entry where the line went into the history (HISTCMD
#    moved past its value at the prompt or the line before), else nameless; control characters
#    are blanked. fc puts a tab and, outside POSIX mode, a blank or "*" (an edited entry) before
#    the text. A long text is cut to its first 1000 characters, so that the mark stays within
#    what the application reads of one (4096 bytes).
# Its work is assignments inside expansions that print nothing: ${__pellmoor_hide#[x"..."]}
# removes the x whatever the text, and an arithmetic subscript sets a number. The text comes
# from fc in a command substitution: one child per line (a loop or a function the line runs is
# still one line). It is the older form in backquotes: bash 5.2 parses a $(...) in a prompt
# string with the shell's own parser, which a CHLD trap run meanwhile (a background job that
# ended) breaks. No function of ours runs, so a RETURN trap under set -T does not either.
__pellmoor_ps0_head='${__pellmoor_late[__pellmoor_open]-}${__pellmoor_late_status[__pellmoor_open]:+$?}${__pellmoor_late[__pellmoor_open]:+\a}${__pellmoor_nil[__pellmoor_open=0]-}'
__pellmoor_ps0_tail='${__pellmoor_nil[__pellmoor_gate=1]-}${__pellmoor_hide#[x"${__pellmoor_t[\#]:=`builtin fc -ln -0 2>/dev/null`}"]}${__pellmoor_hide#[x"${__pellmoor_s[\#]:=${__pellmoor_t[\#]:1:1000}}"]}${__pellmoor_hide#[x"${__pellmoor_u[\#]:=${__pellmoor_s[\#]#[ *]}}"]}\e]133;C;${__pellmoor_u[(HISTCMD>__pellmoor_history)*\#]//[[:cntrl:]]/ }\a${__pellmoor_nil[__pellmoor_open=1]-}${__pellmoor_nil[__pellmoor_history=HISTCMD]-}'
# Ours back in PROMPT_COMMAND where it lacks ours (after "unset PROMPT_COMMAND" or a new array),
# past the elements it has; the prompt hook then moves it first.
__pellmoor_ps0_put_back='${__pellmoor_hide#[x"${__pellmoor_v[\#]:=x${PROMPT_COMMAND[*]-}}"]}${__pellmoor_hide#[x"${__pellmoor_w[\#]:=${__pellmoor_v[\#]/#*__pellmoor_status=*}}"]}${__pellmoor_w[\#]:+${__pellmoor_hide#[x"${PROMPT_COMMAND[${PROMPT_COMMAND[@]+${#PROMPT_COMMAND[@]}}+0]:=$__pellmoor_hook}"]}}'
__pellmoor_ps0_back='${__pellmoor_gate:+'$__pellmoor_ps0_put_back'}'
# Under bash-preexec ours are in its arrays, and go back there; where bash-preexec's own prompt
# commands did not run (the last of them sets its interactive mode, which its DEBUG trap clears
# only after PS0), ours go into PROMPT_COMMAND as without it.
__pellmoor_ps0_bp_back='${__pellmoor_gate:+${__pellmoor_hide#[x"${__pellmoor_x[\#]:=x${precmd_functions[*]-}}"]}${__pellmoor_hide#[x"${__pellmoor_y[\#]:=${__pellmoor_x[\#]/#*__pellmoor_precmd*}}"]}${__pellmoor_y[\#]:+${__pellmoor_hide#[x"${precmd_functions[${precmd_functions[@]+${#precmd_functions[@]}}+0]:=__pellmoor_precmd}"]}}${__bp_preexec_interactive_mode:-'$__pellmoor_ps0_put_back'}}'

# bash-preexec owns the DEBUG trap and PROMPT_COMMAND, and runs every prompt command it finds
# after its own as though the user typed it: ours join its arrays instead, ours last among the
# precmd functions. PS0 still starts each line; a line from the editor (which runs no PS0) is
# started by the preexec function bash-preexec calls for its first command.
__pellmoor_precmd() {
  builtin eval "$__pellmoor_hook_head$__pellmoor_hook_tail"
}
__pellmoor_preexec() {
  if ((__pellmoor_open == 0)); then
    __pellmoor_open=2
    local __text=${1:0:1000}
    builtin printf '\033]133;C;%s\007' "${__text//[[:cntrl:]]/ }"
  fi
  return 0
}

# Hooks in once the startup files are read, and goes. It calls no other function of ours: under
# set -T a RETURN trap of the startup files runs for each, and sees the last command (which names
# us here).
__pellmoor_install() {
  builtin unset -f __pellmoor_install
  builtin unset __pellmoor_profile
  local - __i
  # Attributes of names that may not be set, read without nounset's complaint.
  builtin set +u
  # The profile may set PATH anew: the folder of skerrit stays on it.
  if [[ -n $PELLMOOR_SKERRIT ]]; then
    case ":$PATH:" in
      *":${PELLMOOR_SKERRIT%/*}:"*) ;;
      *)
        PATH="${PELLMOOR_SKERRIT%/*}${PATH:+:$PATH}"
        builtin export PATH
        ;;
    esac
  fi
  if [[ -n $bash_preexec_imported$__bp_imported ]]; then
    __pellmoor_ps0_text=$__pellmoor_ps0_head$__pellmoor_ps0_bp_back$__pellmoor_ps0_tail
    precmd_functions+=(__pellmoor_precmd)
    preexec_functions+=(__pellmoor_preexec)
  elif [[ ${PROMPT_COMMAND@a} == *r* ]]; then
    # A read-only PROMPT_COMMAND takes no hook: lines start, and the application ends them.
    __pellmoor_ps0_text=$__pellmoor_ps0_head$__pellmoor_ps0_tail
  else
    __pellmoor_ps0_text=$__pellmoor_ps0_head$__pellmoor_ps0_back$__pellmoor_ps0_tail
    # Before the user's element 0, or a string (as in bash before 5.1, which runs only that).
    __i=$__pellmoor_hook${PROMPT_COMMAND[0]:+$'\n'${PROMPT_COMMAND[0]}}
    # shellcheck disable=SC2178 # a string stays a string
    if [[ ${PROMPT_COMMAND@a} == *a* ]]; then PROMPT_COMMAND[0]=$__i; else PROMPT_COMMAND=$__i; fi
  fi
  if [[ ${PS0@a} != *r* ]]; then PS0=$__pellmoor_ps0_text$PS0; fi
  __pellmoor_status=0
}

__pellmoor_profile=""
for __pellmoor_f in "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile" "$HOME/.bashrc"; do
  if [ -f "$__pellmoor_f" ]; then
    __pellmoor_profile=$__pellmoor_f
    break
  fi
done
builtin unset __pellmoor_f
# shellcheck source=/dev/null
[ -f /etc/profile ] && . /etc/profile
# Without a profile, the rc file as an interactive shell reads it.
# shellcheck source=/dev/null
if [ -n "$__pellmoor_profile" ]; then . "$__pellmoor_profile"; fi
__pellmoor_install
