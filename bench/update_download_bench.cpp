// Update download against a local fake server: a 150 MiB signed program file fetched by
// the update service (stream to disk, SHA-256, Ed25519 check) and by the curl tool to disk
// in the same run. Resident memory (anonymous and file-backed) is sampled during the
// service's download; the signature check maps the file, so file-backed pages rise there.
//
// Usage: update_download_bench [MiB]
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "platform/core/signature.h"
#include "services/update_service.h"
#include "util/base64.h"

using namespace quorvel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The field must carry its colon, because the match is a plain prefix test at the start of a line.
// atol skips the blanks and stops at the unit, so "RssFile:    5120 kB" gives 5120. A field that
// is not there gives -1.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  log::setCaptureForTesting([](log::Level, std::string_view) {});
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 150;
  // MiB to bytes: 150 << 20 is 157,286,400.
  const std::size_t size = mib << 20;
  fs::path dir = fs::temp_directory_path() / ("quorvel-update-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path served = dir / "served.bin";

  auto keys = signature::generateKeyPair();
  std::string sig, sha;
  {
    // The enclosing scope ends this buffer's life before the memory baseline is read, so the
    // payload does not count towards it.
    std::string bytes(size, '\0');
    std::uint64_t x = 88172645463325252ull;
    // Each round fills eight bytes from a xorshift step with a fixed seed, so every run serves the
    // same bytes. The seed must not be zero, since shifts and XORs of zero stay zero. A size in
    // whole MiB divides by eight and leaves no tail.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(bytes.data() + i, &x, 8);
    }
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything serves it.
    std::ofstream(served, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    sig = *signature::signBase64(bytes, keys->privateKey);
    signature::Sha256 h;
    h.update(bytes);
    sha = h.hexDigest();
  }
  // The environment is changed before the server thread starts, as setenv is not safe against
  // readers on other threads.
  setenv("QUORVEL_UPDATE_PUBKEY", base64::encode(keys->publicKey).c_str(), 1);

  httplib::Server srv;
  srv.Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    int fd = ::open(served.c_str(), O_RDONLY);
    // The server shares the process whose memory is measured, so the file goes out in pieces of at
    // most 256 KiB. The second callback closes the descriptor when the response is finished with.
    res.set_content_provider(
        size, "application/octet-stream",
        [fd](size_t offset, size_t length, httplib::DataSink& sink) {
          static thread_local std::string buf(256 * 1024, '\0');
          size_t n = std::min(length, buf.size());
          ssize_t got = ::pread(fd, buf.data(), n, static_cast<off_t>(offset));
          return got > 0 && sink.write(buf.data(), static_cast<size_t>(got));
        },
        [fd](bool) { ::close(fd); });
  });
  // The handler captures the manifest by reference. It is filled once the port is known, before
  // the first client call.
  nlohmann::json manifest;
  srv.Get("/v.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest.dump(), "application/json");
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  manifest = {{"version", "9.0.0"}, {"download_url", base + "/file"}, {"sha256", sha},
              {"size_bytes", size}, {"signature", sig}};

  // curl to disk.
  auto c0 = Clock::now();
  std::string cmd = "curl -s -o '" + (dir / "curl.bin").string() + "' " + base + "/file";
  int rc = std::system(cmd.c_str());
  double curlS = seconds(Clock::now() - c0);
  fs::remove(dir / "curl.bin");

  UpdateServiceOptions o;
  o.programPath = dir / "quorvel";
  o.manifestURL = [&] { return base + "/v.json"; };
  UpdateService service(std::move(o));
  auto info = service.CheckForUpdate();
  // Read after the check, so what the check itself allocated is not counted as growth of the
  // download.
  long anonBefore = statusKiB("RssAnon:"), fileBefore = statusKiB("RssFile:");
  std::atomic<bool> done{false};
  long anonPeak = anonBefore, filePeak = fileBefore;
  // The peaks are plain longs written by this thread alone; main reads them only after join(). A
  // spike shorter than the 20 ms pause can be missed.
  std::thread sampler([&] {
    while (!done) {
      anonPeak = std::max(anonPeak, statusKiB("RssAnon:"));
      filePeak = std::max(filePeak, statusKiB("RssFile:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto s0 = Clock::now();
  auto ok = service.DownloadUpdate();
  // Taken before the sampler is joined, so its last sleep does not lengthen the result.
  double serviceS = seconds(Clock::now() - s0);
  done = true;
  sampler.join();

  std::printf("update download of %zu MiB (check: %s)\n", mib, info.error.empty() ? "ok" : info.error.c_str());
  std::printf("  curl to disk:        %.2f s, %.0f MiB/s (exit %d)\n", curlS, mib / curlS, rc);
  std::printf("  service (hash+sig):  %.2f s, %.0f MiB/s, %s\n", serviceS, mib / serviceS,
              ok ? "ready" : ok.error().message.c_str());
  // Both sides move the same bytes, so the inverse ratio of the times is the ratio of the
  // throughputs: 0.5 s for curl and 0.6 s for the service give 0.83.
  std::printf("  ratio service/curl throughput: %.2f (target >= 0.8)\n", curlS / serviceS);
  std::printf("  RssAnon before %ld KiB, peak %ld KiB (+%ld); RssFile before %ld KiB, peak %ld KiB\n", anonBefore,
              anonPeak, anonPeak - anonBefore, fileBefore, filePeak);
  // stop() makes listen_after_bind() return; without it the join would wait forever.
  srv.stop();
  th.join();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
