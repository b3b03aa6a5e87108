// totals.cpp - the counts a pair or a run reports, from the walk's
// statistics: the one place that says which counters make which count.
#include "totals.h"

static long long bytes(long kib, long rest)
{
    return (long long)kib * 1024 + rest;
}

totals totals_of(const statistics *st, long compared)
{
    totals t{};
    t.compared = compared;
    t.removed = st->unlinks + st->rmdirs;
    t.moved = st->moved;
    t.created = st->mkdirs + st->mkfifos + st->symlinks + st->created_files;
    t.replaced = st->replaced_files;
    t.excluded = st->excluded;
    t.linked = st->linked;
    t.deleted = st->deleted;
    t.source_read = bytes(st->source_kib, st->source_rest);
    t.target_read = bytes(st->target_kib, st->target_rest);
    t.written = bytes(st->written_kib, st->written_rest);
    t.errors = st->errors;
    return t;
}

void add_totals(totals *run, const totals *pair)
{
    run->removed += pair->removed;
    run->moved += pair->moved;
    run->created += pair->created;
    run->replaced += pair->replaced;
    run->excluded += pair->excluded;
    run->linked += pair->linked;
    run->deleted += pair->deleted;
    run->source_read += pair->source_read;
    run->target_read += pair->target_read;
    run->written += pair->written;
    run->errors += pair->errors;
}
