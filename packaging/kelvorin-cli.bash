# Completion for kelvorin-cli, the query tool of Kelvorin One.
_kelvorin_cli() {
  local cur prev words cword
  _init_completion -n : 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  }
  case $cur in
    -D*)
      local dirs
      mapfile -t dirs < <(compgen -d -- "${cur#-D}")
      COMPREPLY=("${dirs[@]/#/-D}")
      return
      ;;
    -*)
      mapfile -t COMPREPLY < <(compgen -W '-h -v -j -D -p -T' -- "$cur")
      return
      ;;
  esac
  # The first word that is not a switch is the command.
  local i command=""
  for ((i = 1; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -* ]] && continue
    command=${COMP_WORDS[i]}
    break
  done
  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'info listpeers listnetworks join leave' -- "$cur")
    return
  fi
  if [[ $command == leave ]]; then
    # The networks this node has joined, as the service lists them.
    local switches=() w
    for w in "${COMP_WORDS[@]:1:COMP_CWORD-1}"; do [[ $w == -[DpT]* ]] && switches+=("$w"); done
    local ids
    ids=$(kelvorin-cli "${switches[@]}" listnetworks 2>/dev/null | awk 'NR > 1 { print $3 }')
    mapfile -t COMPREPLY < <(compgen -W "$ids" -- "$cur")
  fi
}
complete -F _kelvorin_cli kelvorin-cli
