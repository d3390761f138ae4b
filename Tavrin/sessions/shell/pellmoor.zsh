# Pellmoor shell integration (generated). Your own .zshrc is sourced first, unchanged, with
# ZDOTDIR as you know it, so that what it derives from ZDOTDIR (HISTFILE) is yours. ZDOTDIR is
# exported only where you exported it.
ZDOTDIR=${PELLMOOR_USER_ZDOTDIR:-$HOME}
[[ -f "$ZDOTDIR/.zshrc" ]] && builtin source "$ZDOTDIR/.zshrc"
builtin unset PELLMOOR_USER_ZDOTDIR
# The startup files may set PATH anew: the folder of skerrit stays on it.
if [[ -n ${PELLMOOR_SKERRIT-} && ":$PATH:" != *":${PELLMOOR_SKERRIT:h}:"* ]]; then
  builtin export PATH="${PELLMOOR_SKERRIT:h}${PATH:+:$PATH}"
fi

# The hooks set their own options, whatever the user's (nounset, ksh_arrays), and keep the
# user's hooks: add-zsh-hook appends to the hook arrays.
builtin autoload -Uz add-zsh-hook
__pellmoor_preexec() {
  builtin emulate -L zsh
  typeset -g __pellmoor_running=1 __pellmoor_prompted=
  # Once zle waits at the next prompt: where none of our hooks ran by then, the line ends.
  [[ -z ${__pellmoor_idle_fd-} ]] || builtin zle -F -w $__pellmoor_idle_fd __pellmoor_idle 2>/dev/null
  builtin printf '\e]133;C;%s\a' "${1//[[:cntrl:]]/ }"
  __pellmoor_restore
}
__pellmoor_urlencode() {
  builtin emulate -L zsh
  builtin setopt no_multibyte
  local __s=$1 __out= __c __i __n
  for (( __i = 1; __i <= ${#__s}; __i++ )); do
    __c=${__s[__i]}
    if [[ $__c == [A-Za-z0-9/._~\!\$\&\'\(\)\*+,\;=:@-] ]]; then __out+=$__c; continue; fi
    builtin printf -v __n '%d' "'$__c"
    if (( __n < 0 || __n > 127 )); then __out+=$__c; else builtin printf -v __c '%%%02X' $__n; __out+=$__c; fi
  done
  typeset -g __pellmoor_encoded=$__out
}
__pellmoor_precmd() {
  local code=$?
  builtin emulate -L zsh
  __pellmoor_prompt $code
  return $code
}
# The end of the command with its status, the folder and the prompt's start.
__pellmoor_prompt() {
  builtin emulate -L zsh
  if [[ -n ${__pellmoor_running-} ]]; then
    builtin printf '\e]133;D%s\a' "${1+;$1}"
    builtin unset __pellmoor_running
  fi
  __pellmoor_urlencode "$PWD"
  builtin printf '\e]7;file://%s%s\a' "${HOST//[[:cntrl:]]/}" "$__pellmoor_encoded"
  builtin printf '\e]133;A\a'
  typeset -g __pellmoor_prompted=1
  __pellmoor_restore
}
# zle starts on the prompt after every precmd hook, whatever the user's start-up files, sourced
# again, did to the hooks: ends the prompt in which ours were missing, draws it again after the
# marks and puts the hooks back. Not in a line a command edits (vared). A zle-line-init widget
# the user had runs first, kept under another name, with the $? and $WIDGET it would see alone.
# Among add-zle-hook-widget's hooks the status is not known: the line ends without one.
__pellmoor_line_init() {
  local code=$? __direct=
  [[ -z ${__pellmoor_in_init-} ]] || return 0
  local __pellmoor_in_init=1
  [[ $WIDGET != zle-line-init || ${widgets[zle-line-init]-} != user:__pellmoor_line_init ]] ||
    __direct=1
  if [[ $WIDGET == zle-line-init ]] && (( ${+widgets[__pellmoor_user_line_init]} )); then
    __pellmoor_return $code
    builtin zle __pellmoor_user_line_init -N -- "$@"
  fi
  builtin emulate -L zsh
  [[ $CONTEXT == start && -z ${__pellmoor_prompted-} ]] || return 0
  if [[ -n $__direct ]]; then __pellmoor_prompt $code; else __pellmoor_prompt; fi
  builtin zle reset-prompt
  return 0
}
__pellmoor_return() { return $1; }
# Puts the hooks back where the user's start-up files, sourced again, assigned the hook arrays:
# ours last among the precmd hooks, so that the prompt's start follows what the others print.
__pellmoor_restore() {
  builtin emulate -L zsh
  [[ ${precmd_functions[-1]-} == __pellmoor_precmd ]] ||
    precmd_functions=(${precmd_functions:#__pellmoor_precmd} __pellmoor_precmd)
  (( ${preexec_functions[(Ie)__pellmoor_preexec]} )) || preexec_functions+=(__pellmoor_preexec)
  __pellmoor_hook_zle
  return 0
}
# Hooks added with add-zle-hook-widget (the user's or ours) keep its own zle-line-init, which
# ours joins. Ours joins line-pre-redraw too, unless the user has a widget of that name: where
# the start-up files, sourced again, set their zle-line-init in the place of ours, the prompt
# still ends.
__pellmoor_hook_zle() {
  (( ${+widgets} )) || return 0
  local __init=${widgets[zle-line-init]-} __redraw=${widgets[zle-line-pre-redraw]-} __list
  if [[ -z $__redraw ]]; then
    add-zle-hook-widget line-pre-redraw __pellmoor_line_init
  elif [[ $__redraw == user:azhw:zle-line-pre-redraw ]]; then
    builtin zstyle -a zle-line-pre-redraw widgets __list
    (( ${__list[(I)<->:__pellmoor_line_init]} )) ||
      add-zle-hook-widget line-pre-redraw __pellmoor_line_init
  fi
  [[ $__init == user:__pellmoor_line_init ]] && return 0
  if [[ $__init == user:azhw:zle-line-init ]]; then
    builtin zstyle -a zle-line-init widgets __list
    (( ${__list[(I)<->:(user:|)__pellmoor_line_init]} )) ||
      add-zle-hook-widget line-init __pellmoor_line_init
    return 0
  fi
  if [[ -n $__init ]]; then
    builtin zle -A zle-line-init __pellmoor_user_line_init
  elif (( ${+widgets[__pellmoor_user_line_init]} )); then
    builtin zle -D __pellmoor_user_line_init
  fi
  builtin zle -N zle-line-init __pellmoor_line_init
  return 0
}
# An input that is always ready (the null device) calls it as soon as zle waits.
__pellmoor_idle() {
  builtin zle -F ${1:-$__pellmoor_idle_fd}
  builtin emulate -L zsh
  [[ -n ${__pellmoor_running-} && -z ${__pellmoor_prompted-} ]] || return 0
  __pellmoor_prompt
  builtin zle reset-prompt
  return 0
}
builtin zmodload -i zsh/zleparameter 2>/dev/null
if (( ${+widgets} )) && builtin zle -N __pellmoor_idle 2>/dev/null; then
  builtin exec {__pellmoor_idle_fd}</dev/null
fi
builtin autoload -Uz add-zle-hook-widget
add-zsh-hook preexec __pellmoor_preexec
add-zsh-hook precmd __pellmoor_precmd
__pellmoor_restore
