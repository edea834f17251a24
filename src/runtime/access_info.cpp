#include "runtime/access_info.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "util/ascii.h"
#include "util/percent.h"

namespace ostrel::runtime {

namespace {

constexpr std::string_view note_loopback =
    "The API is bound to localhost. Set rest_bind_address to 0.0.0.0 to allow phones and tablets on the same "
    "network.";
constexpr std::string_view note_no_key =
    "No dashboard access key is configured. Anyone who can reach this address can open the controls.";
constexpr std::string_view note_public =
    "This QR opens the configured HTTPS dashboard URL. Treat the QR link like a password.";
constexpr std::string_view note_lan =
    "This QR opens the browser controls on the local network. Use Android app pairing for remote access.";
constexpr std::string_view note_no_lan =
    "No LAN address was detected. Open the dashboard with this computer's network IP if scanning from "
    "another "
    "device.";

bool is_loopback_binding(std::string_view bind) {
  return bind == "::1" || bind == "127.0.0.1" || bind == "localhost";
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

struct LanSettings {
  std::mutex mutex;
  LanAddressSource source;
  std::string probe_target{default_lan_probe_target};
};
LanSettings& lan_settings() {
  static LanSettings s;
  return s;
}

}  // namespace

std::optional<std::string> current_lan_address() {
  LanAddressSource source;
  std::string target;
  {
    std::lock_guard lock(lan_settings().mutex);
    source = lan_settings().source;
    target = lan_settings().probe_target;
  }
  if (source) return source();
  return probe_lan_address(target);
}

std::string access_response_to_json(const AccessResponse& r) {
  nlohmann::ordered_json j;
  j["primary_url"] = r.primary_url;
  j["urls"] = r.urls;
  j["bind_address"] = r.bind_address;
  j["port"] = r.port;
  j["lan_accessible"] = r.lan_accessible;
  j["public_url_configured"] = r.public_url_configured;
  j["note"] = r.note;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> probe_lan_address(std::string_view probe_target) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address target = ip::make_address_v4(std::string(probe_target), ec);
  if (ec) return std::nullopt;
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  socket.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  // Connecting a datagram socket only picks the route and the local address.
  socket.connect(ip::udp::endpoint(target, 80), ec);
  if (ec) return std::nullopt;
  const auto local = socket.local_endpoint(ec);
  socket.close();
  if (ec) return std::nullopt;
  const ip::address address = local.address();
  if (address.is_loopback() || address.is_unspecified()) return std::nullopt;
  return address.to_string();
}

void set_lan_address_source(LanAddressSource source) {
  std::lock_guard lock(lan_settings().mutex);
  lan_settings().source = std::move(source);
}

void set_lan_probe_target(std::string target) {
  std::lock_guard lock(lan_settings().mutex);
  lan_settings().probe_target = std::move(target);
}

std::string format_dashboard_url(std::string_view host, std::uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos && !h.starts_with('[')) h = "[" + h + "]";
  return "http://" + h + ":" + std::to_string(port) + "/dashboard";
}

std::string dashboard_login_url(std::string_view dashboard_url, const std::optional<std::string>& api_key) {
  std::string url(strip_trailing_slashes(dashboard_url));
  if (url.ends_with("/dashboard/login")) {
  } else if (url.ends_with("/dashboard")) {
    url += "/login";
  } else {
    url += "/dashboard/login";
  }
  if (api_key) url += "#api_key=" + util::percent_encode(*api_key);
  return url;
}

AccessResponse build_access_info(const AccessInputs& in, const std::optional<std::string>& lan_address,
                                 bool embed_key) {
  const std::optional<std::string> fragment_key = embed_key ? in.api_key : std::nullopt;
  const bool loopback = is_loopback_binding(in.bind_address);
  const auto login_for_host = [&](std::string_view host) {
    return dashboard_login_url(format_dashboard_url(host, in.port), fragment_key);
  };

  AccessResponse r;
  r.bind_address = in.bind_address;
  r.port = in.port;

  std::vector<std::string> candidates;
  std::optional<std::string> public_login;
  if (in.public_dashboard_url) {
    std::string base(strip_trailing_slashes(util::trim_white(*in.public_dashboard_url)));
    if (!base.empty()) {
      if (!base.ends_with("/dashboard") && !base.ends_with("/dashboard/login")) base += "/dashboard";
      if (base.starts_with("https://")) {
        public_login = dashboard_login_url(base, fragment_key);
        candidates.push_back(*public_login);
      }
    }
  }
  if (lan_address && !loopback) candidates.push_back(login_for_host(*lan_address));
  if (in.bind_address == "::" || in.bind_address == "0.0.0.0") {
  } else if (loopback) {
    candidates.push_back(login_for_host("127.0.0.1"));
  } else {
    candidates.push_back(login_for_host(in.bind_address));
  }
  candidates.push_back(login_for_host("localhost"));

  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  r.urls = std::move(candidates);

  r.public_url_configured = public_login.has_value();
  if (public_login) {
    r.primary_url = *public_login;
  } else {
    const auto it = std::find_if(r.urls.begin(), r.urls.end(), [](const std::string& u) {
      return u.find("127.0.0.1") == std::string::npos && u.find("localhost") == std::string::npos;
    });
    r.primary_url = it != r.urls.end() ? *it : r.urls.front();
  }

  r.lan_accessible = !loopback && r.primary_url != login_for_host("localhost") &&
                     r.primary_url != login_for_host("127.0.0.1");

  if (loopback) {
    r.note = note_loopback;
  } else if (!in.api_key) {
    r.note = note_no_key;
  } else if (r.public_url_configured) {
    r.note = note_public;
  } else if (r.lan_accessible) {
    r.note = note_lan;
  } else {
    r.note = note_no_lan;
  }
  return r;
}

AccessResponse build_access_info(std::string_view bind_address, std::uint16_t port,
                                 const std::optional<std::string>& api_key,
                                 const std::optional<std::string>& public_dashboard_url) {
  AccessInputs in{std::string(bind_address), port, api_key, public_dashboard_url};
  return build_access_info(in, current_lan_address());
}

AccessInputs access_inputs(const SharedState& s) {
  return AccessInputs{s.config.rest_bind_address, s.rest_port, s.config.api_key,
                      s.config.public_dashboard_url};
}

}  // namespace ostrel::runtime
