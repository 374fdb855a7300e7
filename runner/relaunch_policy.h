#pragma once

// Whether user mode may relaunch the runner as root: the relaunch goes by path, so the file and
// every folder on its path must be out of reach of users other than the caller and root.

#include <sys/types.h>

#include <functional>
#include <string>

// True when a user other than `caller` and root may belong to the group `group_id`: one listed
// as its member, or one whose primary group it is. True as well when the group has no entry.
bool GroupHasOtherMembers(gid_t group_id, uid_t caller);

// Why user mode must not relaunch the runner at `exe_path` as root for `caller`, as "<path>
// <reason>", or an empty string when it may: a user other than the caller and root who can
// change the file, or a folder on its path, could put their own program there while the password
// dialog is open. An entry is safe when it is owned by the caller or root and no one else can
// write it; a sticky folder that others can write is safe too, since the entry below it is the
// caller's or root's. `group_has_other_members` tells whether a group holds such another user
// (GroupHasOtherMembers on the real system).
std::string FindRelaunchProblem(const std::string& exe_path, uid_t caller,
                                const std::function<bool(gid_t)>& group_has_other_members);
