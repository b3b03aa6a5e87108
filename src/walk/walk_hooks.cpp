// walk_hooks.cpp - the walk's answers to what the primitive actions need to
// know of it (walk_hooks.h).
#include "walk_hooks.h"

#include "backup_dir.h"
#include "dir_levels.h"
#include "walk.h"

const walk_hooks walk_facts = {
    parent_fd,       entry_name,       status_record, forget_name, settled_link_count,
    mark_dir_changed, mark_dir_opened, backing_up,    move_to_backup,
};
