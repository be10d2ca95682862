// Placeholders for the file tools until file_tools.cpp defines them; weak, so
// the real definitions win at link time. Removed once file_tools.cpp lands.
#include "files_bridge.h"

namespace files_bridge {
namespace {
core::Task<py::Obj> pending() { co_return text_content("This tool is not available yet."); }
}  // namespace
[[gnu::weak]] core::Task<py::Obj> GoogleDrive::list_files(py::Obj) { return pending(); }
[[gnu::weak]] core::Task<py::Obj> GoogleDrive::search_files(py::Obj) { return pending(); }
[[gnu::weak]] core::Task<py::Obj> GoogleDrive::upload_file(py::Obj) { return pending(); }
[[gnu::weak]] core::Task<py::Obj> GoogleDrive::download_file(py::Obj) { return pending(); }
[[gnu::weak]] core::Task<py::Obj> GoogleDrive::delete_file(py::Obj) { return pending(); }
}  // namespace files_bridge
