# Completion for kelvorin-cli, the query tool of Kelvorin One.
_kelvorin_cli() {
  local cur prev words cword
  _init_completion -n : 2>/dev/null || {
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD - 1]}
  }
  # The first word that is neither a switch nor a switch's value is the
  # command; the switches before it are kept for asking the service.
  local i command="" switches=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case ${COMP_WORDS[i]} in
      -[DpTH])
        switches+=("${COMP_WORDS[i]}" "${COMP_WORDS[i + 1]}")
        ((i++))
        continue
        ;;
      -[DpTH]*) switches+=("${COMP_WORDS[i]}"); continue ;;
      -*) continue ;;
    esac
    command=${COMP_WORDS[i]}
    break
  done
  if [[ -z $command ]]; then
    # A switch's value as the next word.
    case $prev in
      -D)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
      -[pTH]) return ;;
    esac
    case $cur in
      -D?*)
        local dirs
        mapfile -t dirs < <(compgen -d -- "${cur#-D}")
        COMPREPLY=("${dirs[@]/#/-D}")
        ;;
      -*) mapfile -t COMPREPLY < <(compgen -W '-h -v -j -D -p -T -H' -- "$cur") ;;
      *)
        mapfile -t COMPREPLY < <(compgen -W 'info listpeers listnetworks join leave run controller ui proxy
          forward' -- "$cur")
        ;;
    esac
    return
  fi
  if [[ $command == ui ]]; then
    [[ $COMP_CWORD == $((i + 1)) ]] && mapfile -t COMPREPLY < <(compgen -W 'open' -- "$cur")
    return
  fi
  if [[ $command == controller && $COMP_CWORD == $((i + 1)) ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'help list create show set delete members member authorize revoke assign
      bridge remove' -- "$cur")
    return
  fi
  if [[ $command == controller && $cur == *=* ]]; then
    return
  fi
  if [[ $command == controller && ${COMP_WORDS[i + 1]} == @(create|set) ]]; then
    mapfile -t COMPREPLY < <(compgen -W 'name= private= broadcast= passiveBridging= v6PerMember= multicastLimit=
      etherTypes= ipPools= routes= relays=' -- "$cur")
    compopt -o nospace 2>/dev/null
    return
  fi
  if [[ $command == run && $COMP_CWORD -gt $((i + 1)) ]]; then
    # The program and its words.
    mapfile -t COMPREPLY < <(compgen -c -- "$cur")
    return
  fi
  if [[ $command == @(proxy|forward) && $COMP_CWORD -gt $((i + 1)) ]]; then
    # Their options go anywhere after the network.
    case $prev in
      --users) mapfile -t COMPREPLY < <(compgen -f -- "$cur"); return ;;
      --max-connections) return ;;
    esac
    if [[ $cur == -* ]]; then
      local options='--max-connections'
      [[ $command == proxy ]] && options+=' --users'
      mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
      return
    fi
    # Where a rule begins: each takes its two words.
    local j pending=0
    for ((j = i + 2; j < COMP_CWORD; j++)); do
      case ${COMP_WORDS[j]} in
        --max-connections | --users) ((j++)) ;;
        publish | reach) ((pending == 0)) && pending=2 || ((pending--)) ;;
        *) ((pending == 0)) || ((pending--)) ;;
      esac
    done
    [[ $command == forward && $pending == 0 ]] && mapfile -t COMPREPLY < <(compgen -W 'publish reach' -- "$cur")
    return
  fi
  if [[ $command == @(leave|run|proxy|forward) ]]; then
    # The networks this node has joined, as the service lists them.
    local ids
    ids=$(kelvorin-cli "${switches[@]}" listnetworks 2>/dev/null | awk 'NR > 1 { print $3 }')
    mapfile -t COMPREPLY < <(compgen -W "$ids" -- "$cur")
  fi
}
complete -F _kelvorin_cli kelvorin-cli
