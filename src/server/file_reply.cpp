/*
 * Turns a FileResponse into an HTTP answer, either from a body in memory or from an open file.
 * Headers are copied first, then the conditional and range checks settle the status, and only then
 * is a content provider installed. The providers run after these functions have returned, so each
 * one shares ownership of the bytes or the descriptor it reads.
 */
#include "server/file_reply.h"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>

#include <unistd.h>

namespace quorvel::server {

void sendBytes(httplib::Response& res, int status, std::string body, const std::string& contentType) {
  res.status = status;
  auto shared = std::make_shared<std::string>(std::move(body));
  if (shared->empty()) {
    res.set_content(std::string(), contentType.c_str());
    return;
  }
  res.set_content_provider(shared->size(), contentType.c_str(),
                           [shared](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(shared->data() + offset, length);
                           });
}

std::string httpDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<std::pair<uint64_t, uint64_t>> singleRange(const std::string& header, uint64_t size) {
  if (!header.starts_with("bytes=") || header.find(',') != std::string::npos) return std::make_pair(0, 0);
  std::string_view range = std::string_view(header).substr(6);
  size_t dash = range.find('-');
  if (dash == std::string_view::npos) return std::make_pair(0, 0);
  // Succeeds only when the whole text is a number that fits 64 bits, so "12x", "" and an
  // overflowing value all fail.
  auto num = [](std::string_view t, uint64_t& out) {
    if (t.empty()) return false;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    return ec == std::errc() && p == t.data() + t.size();
  };
  std::string_view a = range.substr(0, dash), b = range.substr(dash + 1);
  uint64_t first = 0, last = 0;
  // Suffix form, the last n bytes: "bytes=-500" of 2000 gives {1500, 500}, and of 300 gives {0,
  // 300}.
  if (a.empty()) {
    if (!num(b, last) || last == 0 || size == 0) return std::nullopt;
    uint64_t n = std::min(last, size);
    return std::make_pair(size - n, n);
  }
  if (!num(a, first) || first >= size) return std::nullopt;
  if (b.empty()) return std::make_pair(first, size - first);
  if (!num(b, last) || last < first) return std::nullopt;
  // An end past the file is cut, not refused: "bytes=100-9999" of 1000 gives last = 999 and so
  // {100, 900}. size is at least 1 here, because first < size.
  last = std::min(last, size - 1);
  return std::make_pair(first, last - first + 1);
}

void writeFileResponse(const httplib::Request& req, httplib::Response& res, FileResponse&& fr) {
  std::string contentType = "application/octet-stream";
  for (auto& [k, v] : fr.headers) {
    // Held back from the headers because the content calls below set the type themselves; adding
    // it here too would send it twice.
    if (k == "Content-Type") {
      contentType = v;
    } else {
      res.set_header(k.c_str(), v);
    }
  }
  if (!fr.file) {
    sendBytes(res, fr.status, std::move(fr.body), contentType);
    return;
  }
  res.status = fr.status;
  std::string lastModified = httpDate(fr.file->mtime);
  res.set_header("Last-Modified", lastModified);
  res.set_header("Accept-Ranges", "bytes");
  // Compared as text, so only the exact date sent earlier gives 304. A range request skips this
  // and gets its bytes.
  if (req.get_header_value("If-Modified-Since") == lastModified && !req.has_header("Range")) {
    res.status = 304;
    return;
  }
  if (req.has_header("Range")) {
    // httplib cuts the range out of the provider and writes Content-Range when the status
    // is 206; it does not check the range against the size itself.
    auto range = singleRange(req.get_header_value("Range"), fr.file->size);
    if (!range) {
      res.status = 416;
      res.set_header("Content-Range", "bytes */" + std::to_string(fr.file->size));
      return;
    }
    // Length 0 marks an ignored header, which keeps the original status and the whole file.
    if (range->second > 0) res.status = 206;
  }
  auto file = fr.file;
  res.set_content_provider(file->size, contentType.c_str(),
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             char buf[64 * 1024];
                             // pread takes its own offset, so no file position has to be kept
                             // between calls. At most 64 KiB go out per call; the library asks
                             // again for the rest. An end of file before the promised size aborts
                             // the answer.
                             ssize_t n = ::pread(file->fd, buf, std::min(length, sizeof buf),
                                                 static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<size_t>(n));
                           });
}

}  // namespace quorvel::server
