#!/bin/sh
# Stand-in of the external "restart" helper that lies beside the client:
# after a logout ("restart") it starts the client of its folder again, which
# shows the login window; after a quit ("norestart") it does nothing.
# OVANTIS_RESTART_LOG, when set, receives each argument it was given.
here=$(dirname "$0")
[ -n "$OVANTIS_RESTART_LOG" ] && echo "$1" >> "$OVANTIS_RESTART_LOG"
if [ "$1" = restart ]; then
  program=${OVANTIS_PROGRAM:-$here/Ovantis}
  nohup "$program" restart >> "${OVANTIS_RESTART_OUTPUT:-/dev/null}" 2>&1 &
fi
exit 0
