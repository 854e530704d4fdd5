// The page's files, built into the program (generated from frontend/dist at build time,
// or a small placeholder page when there is no build), so a moved program file still
// shows its page.
#pragma once

#include <span>
#include <string_view>

namespace quorvel::server {

struct PageFile {
  std::string_view path;  // URL path, "/index.html", "/assets/index-abc.js"
  std::string_view contentType;
  std::string_view bytes;
};

// Defined by the generated source of target quorvel_page.
std::span<const PageFile> embeddedPage();

// The file for a URL path ("/" means "/index.html"), or nullptr.
const PageFile* findPageFile(std::span<const PageFile> files, std::string_view path);

}  // namespace quorvel::server
