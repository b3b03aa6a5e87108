// exception_file_fuzz.cpp - feeds arbitrary bytes to the exception file
// reader and checks what it leaves in the table: a sorted table of at most
// EXCEPTION_LIMIT distinct paths of at most PATH_LIMIT bytes, each with one
// meaning, or an error with its message.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "exceptions.h"
#include "settings.h"

static void check(bool ok)
{
    if (!ok)
        abort();
}

static void check_table()
{
    check(exception_count >= 0 && exception_count <= EXCEPTION_LIMIT);
    for (int i = 0; i < exception_count; i++) {
        const exception_entry *e = &exceptions[i];
        check(e->length > 0 && e->length <= PATH_LIMIT);
        check((int)strlen(e->path) == e->length);
        // A blank, tab or newline comes only from quotes or an escape.
        check(e->written != nullptr && e->line > 0);
        check(unmatchable_path(e->written, strlen(e->written)) == nullptr);
        check(e->excluded + e->keep_listing + e->keep_owner + e->keep_mode == 1);
        if (i > 0)
            check(compare_walk_order(exceptions[i - 1].path, exceptions[i - 1].length,
                                     e->path, e->length) < 0);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *sink = fopen("/dev/null", "w");
    // fmemopen refuses an empty buffer; an empty file is read from /dev/null.
    FILE *in = size == 0 ? fopen("/dev/null", "r") : fmemopen((void *)data, size, "r");
    if (in == nullptr)
        return 0;
    exception_error err;
    int rc = load_exceptions(in, &err);
    fclose(in);
    check(rc == err.code);
    if (rc == EXCEPTION_OK) {
        check(err.message == nullptr && err.argument == nullptr);
        check_table();
        print_exceptions(sink);
    } else {
        check(err.message != nullptr);
        bool named = rc == EXCEPTION_TOO_LONG || rc == EXCEPTION_WRONG_OPTION ||
                     rc == EXCEPTION_DUPLICATE || rc == EXCEPTION_BAD_PATH ||
                     rc == EXCEPTION_BAD_QUOTE;
        check(named == (err.argument != nullptr));
        if (rc == EXCEPTION_TOO_LONG)
            check(strlen(err.argument) > PATH_LIMIT);
    }
    free_exception_error(&err);
    free_exceptions();
    return 0;
}
