# shellcheck shell=bash
# Sourced by the scripts that put processes of several builds on one region. Those builds make
# their keys from one shared file, ZRQSM_INTEROP_KEY_PATH, instead of each from its own library.

# The key file a build was configured with.
interop_key_of() {
  sed -n 's/^ZRQSM_INTEROP_KEY_PATH:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null
}

# make_interop_key <build dir>...: makes sure every build names the same key file and that it
# exists; fails, with a line on stderr, when they name different ones.
make_interop_key() {
  local key dir
  key=$(interop_key_of "$1")
  for dir in "$@"; do
    if [[ -z $key || $(interop_key_of "$dir") != "$key" ]]; then
      echo "the builds make their keys from different files: '$key' and '$(interop_key_of "$dir")'" >&2
      return 1
    fi
  done
  # ftok takes the file's inode: create it once and leave it, so every side gets the same key.
  mkdir -p "$(dirname "$key")"
  [[ -e $key ]] || : >"$key"
}
