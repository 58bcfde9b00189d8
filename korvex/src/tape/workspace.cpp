// Workspaces live in the thread that uses them and are freed when it ends.
#include "tape/workspace.h"

#include <unordered_map>

namespace korvex {
inline namespace abi_v1 {
namespace detail {
namespace {

std::unordered_map<short, Workspace>& thread_workspaces() {
    static thread_local std::unordered_map<short, Workspace> workspaces;
    return workspaces;
}

}  // namespace

Workspace& workspace_entry(short tag) { return thread_workspaces()[tag]; }

Workspace& workspace_for(const Tape& tape) {
    Workspace& workspace = workspace_entry(tape.tag);
    // Storage is kept for the next tape of the tag; what it held is forgotten.
    if (workspace.kept.adopt(tape.id)) workspace.adjoints.forget();
    return workspace;
}

void release_workspace(short tag) noexcept { thread_workspaces().erase(tag); }

}  // namespace detail
}  // namespace abi_v1
}  // namespace korvex
