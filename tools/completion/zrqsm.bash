# shellcheck shell=bash
# bash completion for zrqsm: its commands, each command's options and the region names.
_zrqsm() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local commands="status recover watch profile top demo help"
  local regions="1 2 3 20130810 20160122 20191008"
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W "$commands --help --version" -- "$cur")
    return
  fi
  local options
  case ${COMP_WORDS[1]} in
    status) options="--json --help --" ;;
    recover) options="--dry-run --json --help --" ;;
    watch) options="--json --help --" ;;
    profile) options="--json --reset --help --" ;;
    top) options="--help --" ;;
    demo) options="--help --" ;;
    help)
      if ((COMP_CWORD == 2)); then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
      fi
      return
      ;;
    *) return ;;
  esac
  # After "--" every word is a region.
  local i
  for ((i = 2; i < COMP_CWORD; i++)); do
    [[ ${COMP_WORDS[i]} == -- ]] && options=""
  done
  mapfile -t COMPREPLY < <(compgen -W "$options $regions" -- "$cur")
}
complete -F _zrqsm zrqsm
