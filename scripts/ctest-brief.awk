# Reads ctest's output and prints it for an 80-column terminal. ctest pads
# every result line to the longest test name, which here runs to about 100
# columns: instead, one line per finished test with its place, its time and
# its name, a long name shortened in the middle (a skipped test's too, after
# its status). A test that failed keeps its status and its whole name, and
# its output (ctest's --output-on-failure) follows as ctest prints it; so
# does every other line, the summary included. The lines ctest prints as a
# test starts are dropped.
#
#   ctest ... | awk -f scripts/ctest-brief.awk

BEGIN { width = 80 }

/^Internal ctest changing into directory: / { next }
/^ *Start +[0-9]+: / { next }

# "  3/231 Test  #40: NAME .......   Passed    0.01 sec"; the status may be
# "***Failed", "***Timeout", "***Skipped", "Subprocess aborted***Exception:".
/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* sec$/ {
    place = $1
    time = $(NF - 1)
    rest = $0
    sub(/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: /, "", rest)
    sub(/ +[0-9.]+ sec$/, "", rest)
    if (!match(rest, / \.\.\.+/)) { print; fflush(); next }
    name = substr(rest, 1, RSTART - 1)
    status = substr(rest, RSTART + RLENGTH)
    sub(/^ +/, "", status)
    # The place as wide as "231/231", so that the times line up.
    total = place
    sub(/^[0-9]+\//, "", total)
    head = sprintf("%" (2 * length(total) + 1) "s %6.2fs ", place, time)
    if (status == "Passed") status = ""
    else status = status " "
    if (status == "" || status ~ /^\*\*\*(Skipped|Not Run \(Disabled\)) $/) {
        room = width - length(head status)
        if (length(name) > room) {
            left = int((room - 3) / 2)
            right = room - 3 - left
            name = substr(name, 1, left) "..." substr(name, length(name) - right + 1)
        }
    }
    print head status name
    fflush()
    next
}

{ print; fflush() }
