// Moving a finished file over the live one.
#pragma once

extern "C" {
// Renames from to to, replacing an existing to; the result of rename(2).
int tarn_movefile(const char *from, const char *to);
}
