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

# The marks: a line's start with its text (preexec), its end with its status, the folder and the
# prompt's start (precmd, ours last). zle is joined only through add-zle-hook-widget: line-init
# while a line of ours runs (vared inside it, or a prompt no precmd of ours saw), line-finish
# for good. The hooks set their own options, whatever the user's (nounset, ksh_arrays).
builtin autoload -Uz add-zsh-hook add-zle-hook-widget
__pellmoor_preexec() {
  builtin emulate -L zsh
  # A line whose end no hook of ours saw (the hooks replaced, and zle off) ends as the next starts.
  [[ -z ${__pellmoor_running-} ]] || __pellmoor_end
  typeset -g __pellmoor_running=1 __pellmoor_inside=
  builtin printf '\e]133;C;%s\a' "${1//[[:cntrl:]]/ }"
  __pellmoor_restore
  __pellmoor_join_init
}
__pellmoor_precmd() {
  local code=$?
  builtin emulate -L zsh
  __pellmoor_end $code
  __pellmoor_leave_init
  builtin printf '\e]133;A\a'
  return $code
}
# The end of the line that runs (with its status where known), the folder, and the hooks back.
__pellmoor_end() {
  builtin emulate -L zsh
  if [[ -n ${__pellmoor_running-} ]]; then
    builtin printf '\e]133;D%s\a' "${1+;$1}"
    builtin unset __pellmoor_running __pellmoor_inside
  fi
  __pellmoor_urlencode "$PWD"
  builtin printf '\e]7;file://%s%s\a' "${HOST//[[:cntrl:]]/}" "$__pellmoor_encoded"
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
# zle starts while a line of ours runs. Inside the line (vared, select, zcalc) the line goes on:
# said once, so that the pane does not take the wait for a prompt. At the prompt no precmd of
# ours ran (the user's start-up files, sourced again, reset the hook arrays): the line ends
# without its status, which is not known here, and the hooks go back. The marks are written at
# the start of the prompt's line, where a terminal wants the prompt's start, and the prompt is
# drawn again after them; only here, so that nothing else is drawn twice.
__pellmoor_line_init() {
  builtin emulate -L zsh
  [[ -n ${__pellmoor_running-} ]] || return 0
  if [[ $CONTEXT != start ]]; then
    [[ -n ${__pellmoor_inside-} ]] || builtin printf '\e]7771\a'
    typeset -g __pellmoor_inside=1
    return 0
  fi
  builtin printf '\r'
  __pellmoor_end
  builtin printf '\e]133;A\a'
  builtin zle reset-prompt
  return 0
}
# A line accepted at the prompt while one of ours is still open: neither precmd nor line-init of
# ours saw its end (the start-up files, sourced again, replaced both). It ends without a status,
# and the hooks go back for the line that starts.
__pellmoor_line_finish() {
  builtin emulate -L zsh
  [[ $CONTEXT == start ]] || return 0
  if [[ -n ${__pellmoor_running-} ]]; then
    __pellmoor_end
    __pellmoor_leave_init
  fi
  __pellmoor_restore
  return 0
}
# Puts the hooks back where the user's start-up files, sourced again, assigned the hook arrays:
# ours last among the precmd hooks, so that the prompt's start follows what the others print.
__pellmoor_restore() {
  builtin emulate -L zsh
  local __list
  [[ ${precmd_functions[-1]-} == __pellmoor_precmd ]] ||
    precmd_functions=(${precmd_functions:#__pellmoor_precmd} __pellmoor_precmd)
  (( ${preexec_functions[(Ie)__pellmoor_preexec]} )) || preexec_functions+=(__pellmoor_preexec)
  # A plain zle-line-finish there (Debian's zshrc sets one) is kept by add-zle-hook-widget and
  # runs first, with $WIDGET unchanged but 0 as $?.
  [[ -o zle && ${widgets[zle-line-finish]-} == user:azhw:zle-line-finish ]] &&
    builtin zstyle -a zle-line-finish widgets __list &&
    (( ${__list[(I)<->:__pellmoor_line_finish]} )) && return 0
  [[ -o zle ]] && (( ${+widgets} )) && add-zle-hook-widget line-finish __pellmoor_line_finish
  return 0
}
# Joins line-init for the line that starts. A plain zle-line-init the user had is kept by
# add-zle-hook-widget, which runs it first with $WIDGET unchanged but 0 as $?; at the line's end
# it has its own place again, so that at the prompt it sees what it sees without us.
__pellmoor_join_init() {
  [[ -o zle ]] && (( ${+widgets} )) || return 0
  local __was=${widgets[zle-line-init]-} __list
  if [[ $__was == user:azhw:zle-line-init ]]; then
    builtin zstyle -a zle-line-init widgets __list
    (( ${__list[(I)<->:__pellmoor_line_init]} )) && return 0
    builtin unset __pellmoor_init_was
  else
    typeset -g __pellmoor_init_was=$__was
  fi
  add-zle-hook-widget line-init __pellmoor_line_init
}
# Leaves line-init, and gives the zle-line-init that was there before back its place where
# nothing else joined meanwhile.
__pellmoor_leave_init() {
  [[ -o zle ]] && (( ${+widgets} )) || return 0
  [[ ${widgets[zle-line-init]-} == user:azhw:zle-line-init ]] || return 0
  add-zle-hook-widget -d line-init __pellmoor_line_init
  (( ${+__pellmoor_init_was} )) || return 0
  local __was=$__pellmoor_init_was __list
  builtin unset __pellmoor_init_was
  builtin zstyle -a zle-line-init widgets __list
  if [[ -z $__was ]] && (( ! ${#__list} )); then
    builtin zle -D zle-line-init
  elif [[ $__was == user:* && ${#__list} == 1 && $__list[1] == 0:$__was ]]; then
    builtin zle -A $__was zle-line-init
    builtin zle -D $__was
    builtin zstyle -d zle-line-init widgets
  fi
  return 0
}
builtin zmodload -i zsh/zleparameter 2>/dev/null
if [[ -o zle ]] && (( ${+widgets} )); then
  builtin zle -N __pellmoor_line_init
  builtin zle -N __pellmoor_line_finish
fi
add-zsh-hook preexec __pellmoor_preexec
add-zsh-hook precmd __pellmoor_precmd
__pellmoor_restore
