// printable.h - the form in which names and link texts are printed.
#pragma once

// Returns text as it is printed: each control byte (1 to 31 and 127) as
// "\#ooo" with three octal digits, and a backslash followed by "#" as
// "\#134", so that a name can neither forge a log line nor read back as
// another name. Bytes from 128 up are kept. The result is text itself when
// nothing needs escaping, else one of a few rotating buffers: at most four
// results may be in use at once (as the arguments of one printf).
const char *printable(const char *text);
