// The server side of TLS: an OpenSSL context built from tls_server_config, built again when the
// certificate, key or client CA file change on disk, so that a renewed certificate is served
// without a restart. Connections keep the context they started with.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "exporter/web_config.h"

namespace boost::asio::ssl {
class context;
}

namespace server {

class TlsContextSource {
 public:
  // Builds the first context; an error names the key and file that could not be used
  // ("tls_server_config.cert_file \"/x.crt\": ...").
  static base::Result<std::shared_ptr<TlsContextSource>> Create(exporter::TlsServerConfig config);

  // The context for a new connection. Looks at the files at most once a `recheck`; when they
  // changed and load, the new context is used from then on; when they do not load, the last
  // good one stays and the failure is logged once.
  std::shared_ptr<boost::asio::ssl::context> Current();

  std::chrono::steady_clock::duration recheck = std::chrono::seconds(1);

  // Public for make_shared; use Create.
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    timespec ctime{};
    bool operator==(const Stamp& o) const;
  };
  explicit TlsContextSource(exporter::TlsServerConfig config);

 private:
  std::vector<Stamp> stamps() const;

  const exporter::TlsServerConfig config_;
  std::mutex mu_;
  std::shared_ptr<boost::asio::ssl::context> current_;
  std::vector<Stamp> loaded_;   // of the files the current context was built from
  std::vector<Stamp> refused_;  // of files that would not load, so they are reported once
  std::chrono::steady_clock::time_point checked_;
};

// A context from the configuration, reading the files now.
base::Result<std::shared_ptr<boost::asio::ssl::context>> BuildTlsContext(
    const exporter::TlsServerConfig& config);

}  // namespace server
