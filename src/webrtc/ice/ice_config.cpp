/*
 * Checks and converts the ICE-server lists of a connection's configuration. usable_ice_servers
 * filters URLs by scheme only, counting what it drops so that each kind of drop yields one notice.
 * map_ice_servers parses every URL fully through parse_url and builds the agent's form: the first
 * STUN address, and one TURN entry per transport. A single bad URL, or a TURN URL without a
 * username and a credential, fails the whole mapping.
 */
#include "webrtc/ice/ice_config.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <string_view>

namespace quillbay::webrtc_detail {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative char values
  // other than EOF.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool valid_host_name(std::string_view host) {
  return !host.empty() &&
         std::ranges::all_of(host, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Called with the text between the brackets, for example "::1" from "[::1]".
bool valid_ipv6(std::string_view host) {
  return host.size() > 2 &&
         std::ranges::all_of(host, [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
}

struct ParsedUrl {
  std::string scheme;  // stun, turn or turns
  std::string host;    // IPv6 addresses keep their brackets
  unsigned port = 0;
  std::optional<std::string> transport;
};

// Worked example: "turn:[::1]:3479?transport=tcp" splits at the first ':' into scheme "turn",
// drops no "//", cuts the query "transport=tcp", keeps host "[::1]" with its brackets, reads port
// 3479 and stores transport "tcp". Without a port, "turns" defaults to 5349 and the others to
// 3478.
Result<ParsedUrl> parse_url(const std::string& url) {
  auto invalid = [&](std::string_view why) {
    return failure("invalid ICE server URL \"" + url + "\": " + std::string(why));
  };
  const auto colon = url.find(':');
  if (colon == std::string::npos) {
    return invalid("no scheme");
  }
  ParsedUrl parsed;
  parsed.scheme = lower(std::string_view(url).substr(0, colon));
  if (parsed.scheme == "stuns") {
    return invalid("STUN over TLS is not supported");
  }
  if (parsed.scheme != "stun" && parsed.scheme != "turn" && parsed.scheme != "turns") {
    return invalid("unknown scheme");
  }
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
  }
  std::string_view query;
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    if (query.empty()) {
      return invalid("empty query");
    }
  }
  std::string_view port_text;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos || !valid_ipv6(rest.substr(1, close - 1))) {
      return invalid("bad IPv6 address");
    }
    parsed.host = std::string(rest.substr(0, close + 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return invalid("unexpected text after the host");
      }
      port_text = rest.substr(1);
      if (port_text.empty()) {
        return invalid("empty port");
      }
    }
  } else {
    // Without a ':' the whole rest is the host. With one, everything after it is the port text; a
    // second ':' in it then fails from_chars as "bad port".
    const auto c = rest.find(':');
    parsed.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) {
      port_text = rest.substr(c + 1);
      if (port_text.empty()) {
        return invalid("empty port");
      }
    }
    if (!valid_host_name(parsed.host)) {
      return invalid(parsed.host.empty() ? "no host" : "bad host");
    }
  }
  parsed.port = parsed.scheme == "turns" ? 5349 : 3478;
  if (!port_text.empty()) {
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars accepts no sign or spaces and reports out-of-range on overflow. Requiring the end
    // pointer to reach the end rejects trailing text such as "3478x".
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
      return invalid("bad port");
    }
    parsed.port = port;
  }
  if (!query.empty()) {
    if (parsed.scheme == "stun") {
      return invalid("a STUN URL takes no query");
    }
    // The whole query is compared in lower case, so "Transport=TCP" is accepted, while any other
    // key, value or extra parameter is refused.
    const std::string q = lower(query);
    if (q != "transport=udp" && q != "transport=tcp") {
      return invalid("unsupported query");
    }
    parsed.transport = q.substr(q.find('=') + 1);
  }
  return parsed;
}

std::string count_of(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

}  // namespace

UsableIceServers usable_ice_servers(const std::vector<IceServer>& servers, const IceServerSupport& support) {
  UsableIceServers usable;
  std::size_t stun_used = 0;
  std::size_t stun_left_out = 0;
  std::size_t tls_left_out = 0;
  for (const IceServer& server : servers) {
    // Keeps the credentials of the entry but rebuilds its URL list, so order is kept and only the
    // dropped URLs go.
    IceServer kept{{}, server.username, server.credential};
    for (const std::string& url : server.urls) {
      const std::string scheme = lower(std::string_view(url).substr(0, url.find(':')));
      if (scheme == "stuns" && !support.stun_over_tls) {
        ++tls_left_out;
        continue;
      }
      if (scheme == "stun" || scheme == "stuns") {
        // STUN and, when supported, STUNS URLs share one quota across all entries. With
        // stun_servers = 1 and URLs "stun:a" and "stun:b", "stun:a" is kept and "stun:b" counted,
        // giving the notice "... 1 more ignored". A quota of 0 leaves out every one.
        if (stun_used == support.stun_servers) {
          ++stun_left_out;
          continue;
        }
        ++stun_used;
      }
      kept.urls.push_back(url);
    }
    if (!kept.urls.empty()) {
      usable.servers.push_back(std::move(kept));
    }
  }
  if (tls_left_out > 0) {
    usable.notices.push_back("[peer-connection] STUN over TLS is not supported, " +
                             count_of(tls_left_out, "server URL") + " ignored");
  }
  if (stun_left_out > 0) {
    usable.notices.push_back("[peer-connection] only the first STUN server is used, " + std::to_string(stun_left_out) +
                             " more ignored");
  }
  return usable;
}

Result<IceConfig> map_ice_servers(const std::vector<IceServer>& servers) {
  IceConfig config;
  for (const IceServer& server : servers) {
    for (const std::string& url : server.urls) {
      auto parsed = parse_url(url);
      if (!parsed) {
        return failure(parsed.error());
      }
      // Brackets are stripped here, so "[::1]" becomes the HostPort host "::1". The cast to 16
      // bits cannot truncate, since parse_url caps the port at 65535.
      std::string host = parsed->host;
      if (host.starts_with('[')) {
        host = host.substr(1, host.size() - 2);
      }
      HostPort address{std::move(host), static_cast<std::uint16_t>(parsed->port)};
      if (parsed->scheme == "stun") {
        // Later STUN URLs are skipped without a notice; only the first one reaches the agent.
        if (!config.stun_server) {
          config.stun_server = std::move(address);
        }
        continue;
      }
      if (!server.username || !server.credential) {
        return failure("TURN server URL \"" + url + "\" needs a username and a credential");
      }
      auto add = [&](RelayTransport transport) {
        config.turn_servers.push_back({address, transport, *server.username, *server.credential, url});
      };
      // A "turns" URL always gives one TLS entry, whatever transport its query names. A "turn" URL
      // without a query gives a UDP entry followed by a TCP entry.
      if (parsed->scheme == "turns") {
        add(RelayTransport::tls);
      } else if (parsed->transport == "tcp") {
        add(RelayTransport::tcp);
      } else if (parsed->transport == "udp") {
        add(RelayTransport::udp);
      } else {
        add(RelayTransport::udp);
        add(RelayTransport::tcp);
      }
    }
  }
  return config;
}

}  // namespace quillbay::webrtc_detail
