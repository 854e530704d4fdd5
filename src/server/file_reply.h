// A FileResponse of the media and map routes written to a cpp-httplib answer, for the UI
// server and the sync server alike: its headers, Last-Modified with If-Modified-Since (304),
// one byte range (206, 416), and the open file streamed with pread. Bodies go out through
// a sized provider, which the library never compresses (brotli at its top level costs
// seconds on large answers and nothing is gained over loopback or a home network).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include <httplib.h>

#include "server/file_server.h"

namespace quorvel::server {

void writeFileResponse(const httplib::Request& req, httplib::Response& res, FileResponse&& fr);

// `body` with status and type through a sized provider.
void sendBytes(httplib::Response& res, int status, std::string body, const std::string& contentType);

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range within size: {offset, length}.
// {0, 0} means "ignore the header" (several ranges or another unit: the whole file);
// nullopt means unsatisfiable (416).
std::optional<std::pair<uint64_t, uint64_t>> singleRange(const std::string& header, uint64_t size);

std::string httpDate(std::time_t t);

}  // namespace quorvel::server
