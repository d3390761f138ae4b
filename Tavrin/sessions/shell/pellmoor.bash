# Pellmoor shell integration (generated). A bash pane starts as a login shell in POSIX mode
# with --noprofile, so that bash reads only this file (named by ENV) at start-up. It turns POSIX
# mode off again and sources the login startup files in bash's own order; bash reads the
# history after this file, with the user's history settings already in force.
builtin set +o posix
builtin shopt -u inherit_errexit
# A file of this shell's own beside this one, for text a subshell would otherwise carry; those of
# shells that ended go.
__pellmoor_scratch=""
if [[ ${ENV-} == /*/* ]]; then
  __pellmoor_scratch="${ENV%/*}/.scratch-$$"
  for __pellmoor_f in "${ENV%/*}"/.scratch-*; do
    [[ ! -f $__pellmoor_f || -e /proc/${__pellmoor_f##*-} ]] || command rm -f -- "$__pellmoor_f"
  done
fi
if [ -n "${PELLMOOR_USER_ENV+x}" ]; then ENV=$PELLMOOR_USER_ENV; builtin unset PELLMOOR_USER_ENV
else builtin unset ENV; fi
# POSIX mode names ~/.sh_history as the history file unless one came from the environment.
if [[ ${HISTFILE-} == "$HOME/.sh_history" && ${HISTFILE@a} != *x* ]]; then HISTFILE=$HOME/.bash_history; fi
# Everything below runs under the user's shell options (set -euo pipefail, extdebug): no function
# of ours ends with a failing status, and the prompt's status is handed on by a call inside an
# && list, which errexit never ends the shell for. Nothing of ours starts a subshell where it can
# be helped: each one's end runs the user's CHLD trap.
__pellmoor_ran=""
__pellmoor_at_prompt=""
__pellmoor_line=""
__pellmoor_code=0
__pellmoor_prompted=""
__pellmoor_trapped=""
__pellmoor_mine=1
__pellmoor_lineno=0
__pellmoor_history=""
__pellmoor_executing=""
__pellmoor_editing=""
__pellmoor_wrapped=""
__pellmoor_own_return=""
__pellmoor_return_back=""
__pellmoor_underscore=""
__pellmoor_set_up=""
__pellmoor_bp=""
__pellmoor_user_fc=""
__pellmoor_fc_return=""
__pellmoor_first='__pellmoor_precmd; __pellmoor_status && __pellmoor_ok'
# The DEBUG trap is read at the top level: a function runs without it.
__pellmoor_last='__pellmoor_hold; __pellmoor_ready "${__pellmoor_trapped:-$(builtin trap -p DEBUG)}"; __pellmoor_status && __pellmoor_ok'
# At the end of a file sourced at the top level (". ~/.bashrc"), before bash reads PROMPT_COMMAND
# for the next prompt: ours go back in. A DEBUG trap reads as unset there unless the file set one.
__pellmoor_return_trap='[[ ${#BASH_SOURCE[@]} != 0 ]] || __pellmoor_sourced "$(builtin trap -p DEBUG)"'
__pellmoor_status() { return "$__pellmoor_code"; }
__pellmoor_ok() { return 0; }
__pellmoor_hold() {
  __pellmoor_code=$?
  return 0
}
__pellmoor_command() {
  __pellmoor_ran=1
  builtin printf '\033]133;C;%s\007' "${1//[[:cntrl:]]/ }"
  return 0
}
__pellmoor_urlencode() {
  local LC_ALL=C __s="$1" __out="" __c __i __n
  for (( __i = 0; __i < ${#__s}; __i++ )); do
    __c="${__s:__i:1}"
    case "$__c" in
      [A-Za-z0-9/._~\!\$\&\'\(\)\*+,\;=:@-]) __out+="$__c" ;;
      *) builtin printf -v __n '%d' "'$__c"
         if (( __n < 0 || __n > 127 )); then __out+="$__c"
         else builtin printf -v __c '%%%02X' "$__n"; __out+="$__c"; fi ;;
    esac
  done
  __pellmoor_encoded="$__out"
  return 0
}
# The end of the command, once a prompt, with its status. A line that no hook of ours saw start
# (a subshell, "( make )") is named here, by its text in the history when it went there. It
# marks the prompt of this command number as ended; where no line ran since the last prompt,
# that prompt still waits for its line.
__pellmoor_begin() {
  __pellmoor_number
  __pellmoor_prompted=$__pellmoor_count
  __pellmoor_unwrap_all
  if [[ -n $__pellmoor_at_prompt && $__pellmoor_count != "$__pellmoor_line" ]]; then
    __pellmoor_at_prompt=""
    __pellmoor_unseen
  fi
  if [[ -n $__pellmoor_ran ]]; then
    builtin printf '\033]133;D;%s\007' "$1"
    __pellmoor_ran=""
  fi
  return 0
}
# A line that ran without our start hook, named by the newest history entry when the line added
# one (HISTCMD moved past its value at the prompt), else nameless.
__pellmoor_unseen() {
  local __text=""
  if [[ $HISTCMD != "$__pellmoor_history" ]]; then
    __text=$(HISTTIMEFORMAT='' builtin history 1 2>/dev/null) || __text=""
    __text=${__text#"${__text%%[![:space:]]*}"}
    __text=${__text#"${__text%%[![:digit:]]*}"}
    __text=${__text#\*}
    __text=${__text#"${__text%%[![:space:]]*}"}
  fi
  __pellmoor_command "$__text"
}
# The folder and the prompt's start.
__pellmoor_prompt() {
  __pellmoor_urlencode "$PWD"
  builtin printf '\033]7;file://%s%s\007' "${HOSTNAME//[[:cntrl:]]/}" "$__pellmoor_encoded"
  builtin printf '\033]133;A\007'
  return 0
}
# Whether PROMPT_COMMAND holds ours first and last: bash 5.1 runs an array, ours first in its
# first element together with the user's first command, so that assigning the plain name
# replaces both as it replaces the user's command without us.
if (( BASH_VERSINFO[0] * 100 + BASH_VERSINFO[1] >= 501 )); then __pellmoor_arrays=1
else __pellmoor_arrays=""; fi
__pellmoor_ends_with_last() {
  if [[ -n $__pellmoor_arrays ]]; then
    [[ ${PROMPT_COMMAND[@]+"${PROMPT_COMMAND@a}"} == *a* &&
      ${PROMPT_COMMAND[-1]} == "$__pellmoor_last" ]]
  else
    [[ ${PROMPT_COMMAND-} == *"$__pellmoor_last" ]]
  fi
}
__pellmoor_intact() {
  [[ ${PROMPT_COMMAND[0]-} == "$__pellmoor_first"* ]] && __pellmoor_ends_with_last
}
# Whether the command is the first the prompt runs: bash runs PROMPT_COMMAND as it stood when the
# prompt began, starting with the first simple command of its first element. While the line still
# runs, HISTCMD is one below its value at the prompt: a later command of the line whose text
# starts the prompt's ("history" before "history -a") is still the line's.
__pellmoor_starts_prompt() {
  [[ $HISTCMD != "$__pellmoor_executing" ]] || return 1
  local __e __c="${BASH_COMMAND#"${BASH_COMMAND%%[![:space:]]*}"}"
  for __e in ${PROMPT_COMMAND[@]+"${PROMPT_COMMAND[@]}"}; do
    __e="${__e#"${__e%%[![:space:]]*}"}"
    [[ -n $__e ]] || continue
    [[ $__e == "$__c" || $__e == "$__c"[\;\&\|$'\n'\ ]* ]] && return 0
    return 1
  done
  return 1
}
__pellmoor_has_last() {
  local __e
  for __e in ${PROMPT_COMMAND[@]+"${PROMPT_COMMAND[@]}"}; do
    [[ $__e == *"$__pellmoor_last"* ]] && return 0
  done
  return 1
}
# Bash's command number (\# in a prompt) goes up only when it runs a line the user entered: the
# prompt's commands share the number of the prompt in which ours were last, wherever an assignment
# put them and whatever their text.
__pellmoor_number() {
  local __n='\#'
  __pellmoor_count=${__n@P}
  return 0
}
# At the prompt: the line's number, the history's and the line the prompt's commands run at
# (bash's count of lines read), unless told to keep the one of the prompt before.
__pellmoor_waiting() {
  __pellmoor_number
  __pellmoor_line=$__pellmoor_count
  __pellmoor_history=$HISTCMD
  [[ -n ${1-} ]] || __pellmoor_lineno=${BASH_LINENO[${#BASH_LINENO[@]} - 1]}
  __pellmoor_at_prompt=1
  return 0
}
# The first command of a line the user entered after the prompt. A trap's commands (a CHLD trap
# as the line starts) run at bash's line numbers counted from 1 again, with BASH_COMMAND left as
# it was: they are not the line's. Commands that readline runs keep the prompt's number: a line
# from the editor (edit-and-execute-command) is followed through fc.
__pellmoor_report() {
  __pellmoor_number
  if [[ $__pellmoor_count == "$__pellmoor_line" ]]; then
    [[ $BASH_COMMAND != 'fc -e '* || ${#FUNCNAME[@]} != 2 ]] || __pellmoor_edit "$BASH_COMMAND"
    return 0
  fi
  (( ${BASH_LINENO[${#BASH_LINENO[@]} - 1]} > __pellmoor_lineno )) || return 0
  __pellmoor_at_prompt=""
  __pellmoor_executing=$HISTCMD
  __pellmoor_command "$BASH_COMMAND"
}
# A function that stands in for a builtin for one call: it removes itself, runs the builtin and
# then ours. Not where the user has a function of that name.
__pellmoor_wrap() {
  builtin declare -F "$1" >/dev/null && return 1
  builtin eval "$1() { __pellmoor_unwrap $1; builtin $1 \"\$@\"; $2 \"\$?\" ${3-}; __pellmoor_status && __pellmoor_ok; }"
  __pellmoor_wrapped+=" $1"
  return 0
}
__pellmoor_unwrap() {
  builtin unset -f "$1"
  __pellmoor_wrapped=${__pellmoor_wrapped/ $1/}
  return 0
}
# One that a command skipped under extdebug, or that POSIX mode passed by, goes with the line.
__pellmoor_unwrap_all() {
  local __f
  for __f in $__pellmoor_wrapped; do __pellmoor_unwrap "$__f"; done
  return 0
}
# Edit-and-execute-command runs fc from readline and shows the prompt again without running
# PROMPT_COMMAND: fc stands in for the builtin, traced so that the DEBUG trap (the user's too)
# sees the edited commands as at the top level. The first of them starts the line; it ends, with
# the status of the last, at the prompt shown again. A traced function's end runs the RETURN
# trap: the user's is set aside (read and changed only in the traced function itself, where it
# is in force) and goes back in with the next command at the top level.
__pellmoor_edit() {
  __pellmoor_editing=$1
  if builtin declare -F fc >/dev/null; then
    # The user's own fc, traced for this one call: its end runs a RETURN trap of ours; the
    # user's goes back in with the next command at the top level. Inside it the user's DEBUG
    # trap sees nothing, as in a plain shell. Not under bash-preexec, whose DEBUG trap is not
    # ours to put the RETURN trap back.
    [[ -n $__pellmoor_bp ]] || __pellmoor_user_fc=pending
    return 0
  fi
  __pellmoor_wrapped+=" fc"
  fc() {
    __pellmoor_unwrap fc
    builtin fc "$@"
    __pellmoor_code=$?
    # Under bash-preexec no trap of ours would put it back: it runs as the function ends.
    [[ -n $__pellmoor_own_return$__pellmoor_bp ]] || __pellmoor_return_back=$(builtin trap -p RETURN)
    [[ -z $__pellmoor_return_back ]] || builtin trap - RETURN
    __pellmoor_edited
    __pellmoor_status && __pellmoor_ok
  }
  builtin declare -ft fc
  return 0
}
# In the DEBUG trap at the top level, where the user's RETURN trap is in force and can be read.
__pellmoor_trace_fc() {
  __pellmoor_user_fc=1
  __pellmoor_fc_return=$1
  builtin declare -ft fc
  builtin trap '__pellmoor_fc_returned' RETURN
  return 0
}
# The RETURN trap while the user's fc runs; the line ends as fc itself returns.
__pellmoor_fc_returned() {
  __pellmoor_code=$?
  [[ ${#FUNCNAME[@]} == 2 && ${FUNCNAME[1]} == fc ]] || return 0
  builtin declare +ft fc
  __pellmoor_user_fc=""
  __pellmoor_return_back=${__pellmoor_fc_return:-builtin trap - RETURN}
  __pellmoor_edited
}
__pellmoor_edited() {
  __pellmoor_editing=""
  if [[ -n $__pellmoor_at_prompt && $HISTCMD != "$__pellmoor_history" ]]; then
    __pellmoor_at_prompt=""
    __pellmoor_unseen
  fi
  __pellmoor_at_prompt=""
  __pellmoor_begin "$__pellmoor_code"
  __pellmoor_prompt
  __pellmoor_prompted=""
  __pellmoor_waiting keep
  return 0
}
# A command that takes the prompt command away ("unset PROMPT_COMMAND", "PROMPT_COMMAND=()")
# leaves nothing of ours to run at the prompt after it: the line ends as it starts, and the
# first command of the next line puts ours back.
__pellmoor_takes_away() {
  local __c=" $1"
  if [[ $__c != *PROMPT_COMMAND* ]]; then
    # A function of the user's that does it: its text, through a file of our own, as a
    # subshell would run the user's CHLD trap.
    builtin declare -F "${1%%[[:space:]]*}" >/dev/null && [[ -n $__pellmoor_scratch ]] || return 1
    builtin declare -f "${1%%[[:space:]]*}" 2>/dev/null >|"$__pellmoor_scratch" || return 1
    IFS= builtin read -r -d '' __c <"$__pellmoor_scratch"
    builtin printf '' >|"$__pellmoor_scratch"
    [[ $__c == *PROMPT_COMMAND* ]] || return 1
  fi
  [[ $__c == *[[:space:]\;\&\|\{\(]unset[[:space:]]* || $__c == *PROMPT_COMMAND=\(\)* ||
    $__c == *PROMPT_COMMAND=\'\'* || $__c == *PROMPT_COMMAND=\"\"* || $__c == *PROMPT_COMMAND= ||
    $__c == *PROMPT_COMMAND=[[:space:]\;\&\|]* ]]
}
__pellmoor_end_early() {
  __pellmoor_begin 0
  __pellmoor_prompt
  __pellmoor_waiting
  return 0
}
# Runs first in the DEBUG trap, with the status of the command before. Only the first command of
# a line the user entered is reported: not the prompt's commands, wherever they stand, nor
# completion or key bindings (bind -x). It returns 0, so that under extdebug the command still
# runs; __pellmoor_mine tells the trap whether the command is ours, which the user's own DEBUG
# trap does not see.
__pellmoor_preexec() {
  local __pellmoor_before=$?
  __pellmoor_mine=1
  __pellmoor_underscore=${1-}
  # While the startup files run, after a DEBUG trap of theirs (set in our trap, which it then
  # sees through to its end).
  if [[ -z $__pellmoor_set_up ]]; then
    case ${FUNCNAME[1]-}:$BASH_COMMAND in trap:* | __pellmoor_*:* | *__pellmoor_*) ;; *) __pellmoor_mine="" ;; esac
    return 0
  fi
  case ${FUNCNAME[1]-} in
    __pellmoor_*) return 0 ;;
    fc | source)
      if [[ -n $__pellmoor_user_fc ]]; then
        if [[ ${FUNCNAME[1]}:${FUNCNAME[2]-} == source:fc && -n $__pellmoor_at_prompt ]]; then
          __pellmoor_at_prompt=""
          __pellmoor_command "$BASH_COMMAND"
        fi
        return 0
      fi
      if [[ -n $__pellmoor_editing ]]; then
        case $BASH_COMMAND in
          *__pellmoor_* | 'builtin fc "$@"' | 'builtin trap -p RETURN' | 'builtin trap - RETURN') return 0 ;;
        esac
        # Entering the function, bash shows its caller's command.
        [[ ${FUNCNAME[1]}:$BASH_COMMAND != "fc:$__pellmoor_editing" ]] || return 0
        __pellmoor_mine=""
        if [[ ${FUNCNAME[1]}:${FUNCNAME[2]-} == source:fc && -n $__pellmoor_at_prompt ]]; then
          __pellmoor_at_prompt=""
          __pellmoor_command "$BASH_COMMAND"
        fi
        return 0
      fi ;;
  esac
  case $BASH_COMMAND in
    __pellmoor_precmd | __pellmoor_hold)
      [[ $BASH_COMMAND != __pellmoor_hold ]] || __pellmoor_trapped=1
      return 0 ;;
    *__pellmoor_*) return 0 ;;
  esac
  __pellmoor_mine=""
  [[ -n ${COMP_LINE-} || -n ${READLINE_POINT+x} ]] && return 0
  [[ ${#FUNCNAME[@]} != 1 ]] || __pellmoor_unwrap_all
  if [[ ${PROMPT_COMMAND[0]-} == "$__pellmoor_first"* &&
    ${PROMPT_COMMAND[@]: -1} == "$__pellmoor_last" ]] || __pellmoor_intact; then
    [[ -z $__pellmoor_at_prompt ]] || __pellmoor_report
    if [[ ${#FUNCNAME[@]} == 1 && -n $__pellmoor_ran ]] && __pellmoor_takes_away "$BASH_COMMAND"; then
      __pellmoor_end_early
    fi
    return 0
  fi
  # PROMPT_COMMAND was assigned anew. Where the line's last command assigned it, this prompt runs
  # what it assigned, without our first hook and maybe without our last, and still gets both.
  if [[ ${#FUNCNAME[@]} == 1 ]] && ! __pellmoor_ended && __pellmoor_starts_prompt; then
    __pellmoor_begin "$__pellmoor_before"
    if ! __pellmoor_has_last; then
      __pellmoor_prompt
      __pellmoor_prompted=""
      __pellmoor_waiting
    fi
  elif [[ -n $__pellmoor_at_prompt ]]; then
    __pellmoor_report
  fi
  # Ours go back in for the next prompt.
  __pellmoor_install_prompt_command
  return 0
}
# First at the prompt: the end of the command. $? goes on to the user's prompt commands through
# __pellmoor_status.
__pellmoor_precmd() {
  __pellmoor_code=$?
  __pellmoor_ended && return 0
  __pellmoor_begin "$__pellmoor_code"
}
# Whether this prompt's command already ended: an end told at an earlier number is stale.
__pellmoor_ended() {
  __pellmoor_number
  [[ $__pellmoor_prompted == "$__pellmoor_count" ]]
}
# Last at the prompt, after whatever the user's prompt commands print; its argument is the DEBUG
# trap when ours did not run. It puts the integration back where the user's start-up files,
# sourced again, or a later assignment replaced PROMPT_COMMAND or the DEBUG trap.
# The prompt's marks come last: bash saves no history on a hang-up that arrives while a prompt
# command runs, so the work after them is kept short.
__pellmoor_ready() {
  __pellmoor_ended || __pellmoor_begin "$__pellmoor_code"
  [[ -n $__pellmoor_trapped ]] || __pellmoor_install_trap "${1-}"
  __pellmoor_install_prompt_command
  __pellmoor_prompted=""
  __pellmoor_trapped=""
  __pellmoor_waiting
  __pellmoor_prompt
}
# PROMPT_COMMAND with ours first and last and the user's commands, string or array, between,
# each of ours once; an element the user assigned before or after ours keeps its order among
# the user's.
__pellmoor_install_prompt_command() {
  [[ ${PROMPT_COMMAND[@]+"${PROMPT_COMMAND@a}"} != *r* ]] || return 0
  __pellmoor_intact && return 0
  if [[ -n $__pellmoor_arrays ]]; then
    local __e __user=()
    for __e in ${PROMPT_COMMAND[@]+"${PROMPT_COMMAND[@]}"}; do
      [[ $__e == "$__pellmoor_last" ]] && continue
      if [[ $__e == "$__pellmoor_first"* ]]; then
        __e=${__e#"$__pellmoor_first"}
        __e=${__e#[;$'\n']}
      fi
      __e=${__e//"$__pellmoor_first"/:}
      __e=${__e//"$__pellmoor_last"/:}
      [[ -z ${__e//[[:space:]]/} ]] || __user+=("$__e")
    done
    if (( ${#__user[@]} )); then
      PROMPT_COMMAND=("$__pellmoor_first"$'\n'"${__user[0]}" "${__user[@]:1}" "$__pellmoor_last")
    else
      PROMPT_COMMAND=("$__pellmoor_first" "$__pellmoor_last")
    fi
  else
    local __s=${PROMPT_COMMAND-}
    __s=${__s#"$__pellmoor_first"}
    __s=${__s%"$__pellmoor_last"}
    __s=${__s//"$__pellmoor_first"/:}
    __s=${__s//"$__pellmoor_last"/:}
    PROMPT_COMMAND="$__pellmoor_first"$'\n'"$__s"$'\n'"$__pellmoor_last"
  fi
  return 0
}
# Ours first in the DEBUG trap; the user's own trap runs after it with $_ as it was, for every
# command but ours, and its status decides under extdebug whether the command runs. A RETURN trap
# set aside goes back in at the top level, where a trap set stays in force.
# "trap -p" in POSIX mode shows a signal without a trap as "-".
__pellmoor_trap_action() {
  __pellmoor_user_trap=${3-}
  [[ $__pellmoor_user_trap != - ]] || __pellmoor_user_trap=""
}
__pellmoor_chain_trap() {
  if [[ -n ${1-} ]]; then
    builtin trap "__pellmoor_preexec \"\$_\"
$__pellmoor_restore_action
case \$__pellmoor_mine in '')
$1
;; esac" DEBUG
  else
    builtin trap "__pellmoor_preexec \"\$_\"
$__pellmoor_restore_action" DEBUG
  fi
  return 0
}
__pellmoor_restore_action='[[ -z $__pellmoor_return_back || -n ${FUNCNAME-} ]] || { builtin eval "builtin $__pellmoor_return_back"; __pellmoor_return_back=""; __pellmoor_ok "$__pellmoor_underscore"; }
[[ $__pellmoor_user_fc != pending ]] || { __pellmoor_trace_fc "$(builtin trap -p RETURN)"; __pellmoor_ok "$__pellmoor_underscore"; }'
__pellmoor_install_trap() {
  local __pellmoor_user_trap=""
  builtin eval "__pellmoor_trap_action $1"
  [[ $__pellmoor_user_trap == __pellmoor_preexec* ]] && return 0
  __pellmoor_chain_trap "$__pellmoor_user_trap"
}
# A file sourced at the top level ended (the RETURN trap): ours go back in. The DEBUG trap reads
# as unset unless the file set one; the one from before stays then.
__pellmoor_sourced() {
  [[ -z ${1-} ]] || __pellmoor_install_trap "$1"
  __pellmoor_install_prompt_command
}
# bash-preexec owns the DEBUG trap and PROMPT_COMMAND: hook in through its arrays. The user's
# start-up files, sourced again, may assign the arrays anew (bash-preexec itself is sourced
# only once); a check among the prompt's commands puts ours back, ours last among the precmd
# functions, and ends the prompt in which ours were missing.
# A line bash-preexec does not tell of (a subshell, a line from the editor) is named at its end
# by its text in the history.
__pellmoor_bp_precmd() {
  local __pellmoor_s=${1-$?}
  __pellmoor_begin "$__pellmoor_s"
  __pellmoor_bp_install
  __pellmoor_waiting
  __pellmoor_prompt
}
__pellmoor_bp_preexec() {
  __pellmoor_number
  if [[ $__pellmoor_count == "$__pellmoor_line" && ${1-} == 'fc -e '* ]]; then
    __pellmoor_edit "$1"
  else
    __pellmoor_at_prompt=""
    __pellmoor_command "${1-}"
  fi
  __pellmoor_bp_install
}
__pellmoor_bp_install() {
  local __f __last="" __rest=() __has=""
  for __f in ${precmd_functions[@]+"${precmd_functions[@]}"}; do
    __last=$__f
    [[ $__f == __pellmoor_bp_precmd ]] || __rest+=("$__f")
  done
  [[ $__last == __pellmoor_bp_precmd ]] ||
    precmd_functions=(${__rest[@]+"${__rest[@]}"} __pellmoor_bp_precmd)
  for __f in ${preexec_functions[@]+"${preexec_functions[@]}"}; do
    [[ $__f == __pellmoor_bp_preexec ]] && __has=1
  done
  [[ -n $__has ]] || preexec_functions+=(__pellmoor_bp_preexec)
  return 0
}
__pellmoor_bp_check() {
  __pellmoor_code=$?
  local __f __missing=1
  for __f in ${precmd_functions[@]+"${precmd_functions[@]}"}; do
    [[ $__f == __pellmoor_bp_precmd ]] && __missing=""
  done
  __pellmoor_bp_install
  [[ -z $__missing ]] || __pellmoor_bp_precmd "$__pellmoor_code"
  return 0
}
# Hooks in once the startup files are read; its arguments are the DEBUG and RETURN traps they
# left.
__pellmoor_setup() {
  __pellmoor_set_up=1
  # The profile may set PATH anew: the folder of skerrit stays on it.
  if [[ -n ${PELLMOOR_SKERRIT-} ]]; then
    case ":$PATH:" in *":${PELLMOOR_SKERRIT%/*}:"*) ;; *) PATH="${PELLMOOR_SKERRIT%/*}${PATH:+:$PATH}"; builtin export PATH ;; esac
  fi
  if [[ -n ${bash_preexec_imported-}${__bp_imported-} ]]; then
    __pellmoor_bp=1
    # bash-preexec keeps a DEBUG trap it finds: the user's own.
    if [[ ${1-} == *__pellmoor_preexec* ]]; then
      if [[ -n $__pellmoor_user_debug ]]; then builtin trap -- "$__pellmoor_user_debug" DEBUG
      else builtin trap - DEBUG; fi
    fi
    __pellmoor_bp_install
    # Before bash-preexec's own install, which keeps the prompt commands it finds between its two.
    if [[ ${PROMPT_COMMAND[@]+"${PROMPT_COMMAND@a}"} != *r* ]]; then
      PROMPT_COMMAND='__pellmoor_bp_check; __pellmoor_status && __pellmoor_ok'$'\n'"${PROMPT_COMMAND-}"
    fi
  else
    __pellmoor_install_trap "${1-}"
    __pellmoor_install_prompt_command
    # A user's own RETURN trap stays.
    if [[ -z ${2-} ]]; then
      builtin trap "$__pellmoor_return_trap" RETURN
      __pellmoor_own_return=1
    fi
  fi
  return 0
}
# The rest runs as the startup files are read. While they are, trap is ours: a DEBUG trap they
# set goes in behind ours at once, so that it sees no command of ours from then on (each of them
# names us); other traps are set as asked. A trap read back through a subshell runs any CHLD trap
# they set as the subshell ends: a pipe of our own, opened before them, carries the text instead.
__pellmoor_user_debug=""
trap() {
  local __action __s __rest=() __debug=""
  [[ ${1-} != -- ]] || shift
  # A single condition alone is reset.
  [[ $# != 1 || ${1^^} != *DEBUG ]] || set -- - "$1"
  if [[ $# -lt 2 || $1 == -[lp] ]]; then
    builtin trap "$@"
    return
  fi
  __action=$1
  shift
  for __s in "$@"; do
    case ${__s^^} in DEBUG | SIGDEBUG) __debug=1 ;; *) __rest+=("$__s") ;; esac
  done
  if [[ -n $__debug && $__action == __pellmoor_preexec* ]]; then
    # Ours as "trap -p" showed it, set again.
    builtin trap -- "$__action" DEBUG
  elif [[ -n $__debug ]]; then
    # A DEBUG trap reset in a function comes back as the function returns: ours stays alone.
    __pellmoor_user_debug=$__action
    [[ $__action != - ]] || __pellmoor_user_debug=""
    __pellmoor_chain_trap "$__pellmoor_user_debug"
  fi
  (( ${#__rest[@]} == 0 )) || builtin trap -- "$__action" "${__rest[@]}"
}
__pellmoor_pipe=""
{ builtin exec {__pellmoor_pipe}<> <(:); } 2>/dev/null || __pellmoor_pipe=""
# Its child is reaped here, before a CHLD trap of theirs can run for it. Where bash reaped it
# already, wait fails (5.2 says -1): the pipe is as good.
{ builtin wait "$!"; } 2>/dev/null || :
[[ -z $__pellmoor_pipe || ! -p /dev/fd/$__pellmoor_pipe ]] || __pellmoor_piped=1
# The output of a builtin, through the pipe where there is one.
__pellmoor_read() {
  if [[ -n ${__pellmoor_piped-} ]]; then
    "${@:2}" >&"$__pellmoor_pipe"
    builtin printf '\0' >&"$__pellmoor_pipe"
    IFS= builtin read -r -d '' -u "$__pellmoor_pipe" "$1"
  else
    builtin printf -v "$1" '%s' "$("${@:2}")"
  fi
  return 0
}
__pellmoor_read __pellmoor_own_trap builtin declare -f trap
__pellmoor_profile=""
for __pellmoor_f in "$HOME/.bash_profile" "$HOME/.bash_login" "$HOME/.profile" "$HOME/.bashrc"; do
  if [ -f "$__pellmoor_f" ]; then __pellmoor_profile=$__pellmoor_f; break; fi
done
builtin unset __pellmoor_f
[ -f /etc/profile ] && . /etc/profile
# Without a profile, the rc file as an interactive shell reads it.
if [ -n "$__pellmoor_profile" ]; then . "$__pellmoor_profile"; fi
# A trap function of the startup files' own stays theirs.
__pellmoor_untrap() {
  local __now
  __pellmoor_read __now builtin declare -f trap
  [[ $__now != "$__pellmoor_own_trap" ]] || builtin unset -f trap
  return 0
}
__pellmoor_untrap
# The DEBUG trap reads as unset in a function: read at the top level.
if [[ -n ${__pellmoor_piped-} ]]; then
  builtin trap -p DEBUG >&"$__pellmoor_pipe"
  builtin printf '\0' >&"$__pellmoor_pipe"
  builtin trap -p RETURN >&"$__pellmoor_pipe"
  builtin printf '\0' >&"$__pellmoor_pipe"
  IFS= builtin read -r -d '' -u "$__pellmoor_pipe" __pellmoor_trap
  IFS= builtin read -r -d '' -u "$__pellmoor_pipe" __pellmoor_returning
else
  __pellmoor_trap=$(builtin trap -p DEBUG) || __pellmoor_trap=""
  __pellmoor_returning=$(builtin trap -p RETURN) || __pellmoor_returning=""
fi
__pellmoor_setup "$__pellmoor_trap" "$__pellmoor_returning"
[[ -z $__pellmoor_pipe ]] || builtin exec {__pellmoor_pipe}>&-
builtin unset __pellmoor_pipe __pellmoor_piped __pellmoor_profile __pellmoor_trap __pellmoor_returning __pellmoor_own_trap
builtin unset -f __pellmoor_read __pellmoor_untrap
