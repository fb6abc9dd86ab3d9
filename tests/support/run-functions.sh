#!/usr/bin/env bash
# Runs part of a QtTest program: --only "f g" runs those functions,
# --except "f g" every other one it lists, so that a function added later
# runs in some part. Usage: run-functions.sh --only|--except "names" program [args]
set -euo pipefail
mode=$1
names=$2
program=$3
shift 3
if [ "$mode" = --only ]; then
    # shellcheck disable=SC2086
    exec "$program" "$@" $names
fi
keep=()
while IFS= read -r line; do
    function=${line%()}
    [ "$function" = "$line" ] && continue
    case " $names " in
        *" $function "*) ;;
        *) keep+=("$function") ;;
    esac
done < <("$program" -functions 2>/dev/null)
[ ${#keep[@]} -gt 0 ] || { echo "run-functions.sh: no function left to run" >&2; exit 1; }
exec "$program" "$@" "${keep[@]}"
