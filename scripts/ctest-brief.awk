# Reads ctest's output and prints it for an 80-column terminal. ctest pads
# every result line to the longest test name, which here runs to about 100
# columns: instead, one line per finished test with its place, its time and
# its name, a long name shortened in the middle (a skipped test's too, after
# its status). A test that failed keeps its status and its whole name, and
# its output (ctest's --output-on-failure) follows as ctest prints it; so
# does every other line, the summary included. The lines ctest prints as a
# test starts are dropped. Given the log that ctest writes as it goes
# (Testing/Temporary/LastTest.log.tmp in the build tree), a skipped test's
# line is followed by the reason the test gave, indented.
#
#   ctest ... | awk -v testlog=BUILD/Testing/Temporary/LastTest.log.tmp -f scripts/ctest-brief.awk

BEGIN { width = 80 }

# The message of GTEST_SKIP() in test's output in the log, on one line.
function skip_reason(test,    line, current, inside, reason) {
    if (testlog == "") return ""
    while ((getline line < testlog) > 0) {
        if (line ~ /^[0-9]+\/[0-9]+ Test: /) {
            current = line
            sub(/^[0-9]+\/[0-9]+ Test: /, "", current)
            inside = 0
        } else if (current == test && line ~ /^\[  SKIPPED \]/) {
            inside = 0
        } else if (current == test && inside) {
            reason = reason (reason == "" ? "" : " ") line
        } else if (current == test && line ~ /: Skipped$/) {
            inside = 1
            reason = ""
        }
    }
    close(testlog)
    return reason
}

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
    full = name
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
    if (status ~ /^\*\*\*Skipped /) {
        reason = skip_reason(full)
        if (reason != "") {
            indent = sprintf("%" length(head) "s", "")
            if (length(indent reason) > width) reason = substr(reason, 1, width - length(indent) - 3) "..."
            print indent reason
        }
    }
    fflush()
    next
}

{ print; fflush() }
