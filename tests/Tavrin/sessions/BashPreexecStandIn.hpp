// A stand-in for bash-preexec, as a home's ~/.bash-preexec.sh, with the conventions a shell pane
// meets: it is sourced once (the start-up files sourced again leave it alone); it keeps
// precmd_functions and preexec_functions; at the first prompt it installs its DEBUG trap and puts
// its own prompt commands around those it found; it calls the precmd functions with the
// command's status and the preexec functions with the first command after the prompt, which is
// none of the prompt's own commands.
#pragma once

#include <string_view>

namespace tavrin::testing {

inline constexpr std::string_view kBashPreexecStandIn = R"sh(
[[ -z ${bash_preexec_imported-} ]] || return 0
bash_preexec_imported=defined
declare -a precmd_functions preexec_functions
__bp_preexec_interactive_mode=
__bp_set_ret_value() { return ${1:-}; }
__bp_precmd_invoke_cmd() {
  __bp_last_ret_value=$?
  local f
  for f in ${precmd_functions[@]+"${precmd_functions[@]}"}; do
    __bp_set_ret_value "$__bp_last_ret_value"
    "$f"
  done
  __bp_set_ret_value "$__bp_last_ret_value"
}
__bp_interactive_mode() { __bp_preexec_interactive_mode=on; }
__bp_in_prompt_command() {
  local c
  while IFS= read -r c; do
    c=${c#"${c%%[![:space:]]*}"}
    c=${c%"${c##*[![:space:]]}"}
    [[ $c == "$1" ]] && return 0
  done <<< "${PROMPT_COMMAND[*]//;/$'\n'}"
  return 1
}
__bp_preexec_invoke_exec() {
  [[ -n ${COMP_LINE-} || -z $__bp_preexec_interactive_mode ]] && return
  __bp_preexec_interactive_mode=
  __bp_in_prompt_command "$BASH_COMMAND" && return
  local f
  for f in ${preexec_functions[@]+"${preexec_functions[@]}"}; do "$f" "$BASH_COMMAND"; done
}
__bp_install() {
  [[ ${PROMPT_COMMAND[*]-} == *__bp_precmd_invoke_cmd* ]] && return 1
  trap '__bp_preexec_invoke_exec "$_"' DEBUG
  local existing=${PROMPT_COMMAND-}
  existing=${existing//"$__bp_install_string"/:}
  PROMPT_COMMAND=__bp_precmd_invoke_cmd${existing:+$'\n'$existing}
  PROMPT_COMMAND+=(__bp_interactive_mode)
  __bp_precmd_invoke_cmd
  __bp_interactive_mode
}
__bp_install_string=$'__bp_trap_string="$(trap -p DEBUG)"\ntrap - DEBUG\n__bp_install'
PROMPT_COMMAND=${PROMPT_COMMAND:+$PROMPT_COMMAND$'\n'}$__bp_install_string
)sh";

} // namespace tavrin::testing
