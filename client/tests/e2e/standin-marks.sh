# Sourced by the end-to-end scripts that drive the service stand-in: act
# writes one action to the stand-in's input (descriptor 7), wait_for waits
# for its marks in "$work/standin.log". Both need fail() from the caller.

act() { echo "$*" >&7; }

wait_for() { # <count> <line> <seconds>
  local deadline=$((SECONDS + $3))
  local seen
  while :; do
    seen=$(grep -c "^$2\$" "$work/standin.log" 2>/dev/null); [ "${seen:-0}" -ge "$1" ] && break
    [ $SECONDS -ge $deadline ] && fail "no '$2' (#$1) within $3 s"
    sleep 0.2
  done
}
