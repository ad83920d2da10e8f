/*
 * Turns the argument list into a ServerOptions value, starting from the defaults and overwriting
 * one setting per name and value pair. The number parsers return an empty optional for text they
 * cannot use in full, and parse_options turns that into an error naming the option and its value.
 * The first error ends parsing, so a caller gets either a complete set of options or a message.
 * Settings that depend on each other are adjusted after the last argument.
 */
#include "rendezvous/options.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "network/signaling.hpp"

namespace vz::rendezvous {
namespace {

// Builds a failure with `help` false, which main reports on stderr; the help request builds its
// own error with the flag set.
std::unexpected<OptionsError> bad(std::string message) {
    return std::unexpected(OptionsError{std::move(message), false});
}

// Accepts decimal digits only and returns nothing for empty text, a sign, surrounding spaces or a
// value beyond 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars stops at the first character it cannot use and still reports success, so "60x" is
    // caught only by comparing `end` with the end of the text.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Seconds, possibly with a fraction ("0.5").
std::optional<std::chrono::milliseconds> parse_seconds(std::string_view text) {
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars also reads "inf" and "nan", hence the isfinite test. The upper bound of ten years
    // keeps the count of milliseconds far inside 64 bits, so the cast below cannot overflow.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
        !std::isfinite(v) || v <= 0 || v > 10.0 * 365 * 24 * 3600) {
        return std::nullopt;
    }
    // Rounding up keeps a tiny positive value from becoming a zero timeout: 0.0004 seconds is 0.4
    // ms and gives 1 ms, while 0.5 gives exactly 500 ms.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(v * 1000)));
}

}  // namespace

std::string usage_text() {
    return "usage: vuzeruduze-rendezvous [options]\n"
           "  --listen ADDR:PORT              TCP address of the rendezvous service "
           "(default 0.0.0.0:9800)\n"
           "  --relay-ports LOW-HIGH | 0      UDP ports of the relay (default 40000-40999; "
           "0: chosen by the system)\n"
           "  --public-ip IP                  address written into relay addresses (default: "
           "the address the client reached)\n"
           "  --registration-timeout SECONDS  silence after which a registration is not found "
           "(default 60)\n"
           "  --id-reservation SECONDS        how long an ID stays bound to its key after that "
           "(default 604800)\n"
           "  --relay-idle-timeout SECONDS    idle time after which a relay session closes "
           "(default 60)\n"
           "  --relay-announce-timeout SECONDS  time a relay session waits for its host to "
           "announce\n"
           "                                  itself before it closes (default 5)\n"
           "  --relay-answer-timeout SECONDS  time a relay session waits for traffic from its "
           "host's side\n"
           "                                  before it gives up its place (default 10)\n"
           "  --max-registrations N           (default 100000)\n"
           "  --max-connections N             (default 20000)\n"
           "  --max-connections-per-ip N      (default 256)\n"
           "  --max-relay-sessions N          (default 1000; at most half the relay ports)\n"
           "  --max-relay-per-host N          open relay sessions per host ID (default 8)\n"
           "  --max-relay-per-ip N            open relay sessions per requesting network (its /24, "
           "or /64\n"
           "                                  for IPv6; default 16)\n"
           "  --max-relay-per-host-requester N  open relay sessions per host ID and requesting "
           "network\n"
           "                                  (default 2; kept below --max-relay-per-host)\n"
           "  --register-limit N              registrations per source IP per minute (default 60)\n"
           "  --lookup-limit N                lookups per source IP per minute (default 120)\n"
           "  --alloc-limit N                 relay allocations per source IP per minute "
           "(default 30)\n"
           "Log filter: VUZERUDUZE_LOG (e.g. vuzeruduze_rendezvous=debug).\n";
}

// Reads strict name and value pairs, so "--name=value" is an unknown name. An option given twice
// keeps its last value.
std::expected<ServerOptions, OptionsError> parse_options(const std::vector<std::string>& args) {
    ServerOptions o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Tested before the value check because help takes no value. It counts only where a name
        // is expected: in "--listen --help" the second word is taken as the address and rejected.
        if (name == "--help" || name == "-h")
            return std::unexpected(OptionsError{usage_text(), true});
        if (i + 1 >= args.size()) return bad(fmt::format("option {} needs a value", name));
        // The extra increment consumes the value, so the loop's own increment lands on the next
        // name.
        const std::string& value = args[++i];
        auto invalid = [&] { return bad(fmt::format("invalid value for {}: '{}'", name, value)); };

        if (name == "--listen") {
            auto ep = network::parse_socket_address(value);
            if (!ep) return invalid();
            o.listen = {ep->address(), ep->port()};
        } else if (name == "--relay-ports") {
            // A lone "0" is the one way to get the 0-0 range that leaves the choice to the system;
            // the range form below refuses a zero low port.
            if (value == "0") {
                o.relay_port_low = o.relay_port_high = 0;
                continue;
            }
            auto dash = value.find('-');
            if (dash == std::string::npos) return invalid();
            auto low = parse_unsigned(std::string_view(value).substr(0, dash));
            auto high = parse_unsigned(std::string_view(value).substr(dash + 1));
            // The tests run on the 64-bit values, before the casts could cut off high bits, and
            // `low > high` comes before the subtraction, which would wrap otherwise. A session
            // takes two ports, so "40000-40000" is refused and "40000-40001" is the smallest kind
            // of range accepted.
            if (!low || !high || *low == 0 || *high > 65535 || *low > *high || *high - *low < 1) {
                return invalid();
            }
            o.relay_port_low = static_cast<std::uint16_t>(*low);
            o.relay_port_high = static_cast<std::uint16_t>(*high);
        } else if (name == "--public-ip") {
            auto ip = network::parse_ip_address(value);
            // The unspecified address already stands for "use the address the client reached", so
            // it cannot be given as an explicit one.
            if (!ip || ip->is_unspecified()) return invalid();
            o.public_ip = *ip;
        } else if (name == "--registration-timeout" || name == "--id-reservation" ||
                   name == "--relay-idle-timeout" || name == "--relay-announce-timeout" ||
                   name == "--relay-answer-timeout") {
            auto d = parse_seconds(value);
            if (!d) return invalid();
            if (name == "--registration-timeout")
                o.registration_timeout = *d;
            else if (name == "--id-reservation")
                o.id_reservation = *d;
            else if (name == "--relay-idle-timeout")
                o.relay_idle_timeout = *d;
            else if (name == "--relay-answer-timeout")
                o.relay_answer_timeout = *d;
            else
                o.relay_announce_timeout = *d;
        } else if (name == "--max-registrations" || name == "--max-connections" ||
                   name == "--max-connections-per-ip" || name == "--max-relay-sessions" ||
                   name == "--max-relay-per-host" || name == "--max-relay-per-ip" ||
                   name == "--max-relay-per-host-requester") {
            auto n = parse_unsigned(value);
            // Zero is refused rather than read as "no limit"; the accepted range is 1 to
            // 10,000,000.
            if (!n || *n == 0 || *n > 10'000'000) return invalid();
            if (name == "--max-registrations")
                o.max_registrations = *n;
            else if (name == "--max-connections")
                o.max_connections = *n;
            else if (name == "--max-connections-per-ip")
                o.max_connections_per_ip = *n;
            else if (name == "--max-relay-sessions")
                o.max_relay_sessions = *n;
            else if (name == "--max-relay-per-host")
                o.max_relay_per_host = *n;
            else if (name == "--max-relay-per-ip")
                o.max_relay_per_ip = *n;
            else
                o.max_relay_per_host_requester = *n;
        } else if (name == "--register-limit" || name == "--lookup-limit" ||
                   name == "--alloc-limit") {
            auto n = parse_unsigned(value);
            // At least one request per minute is required, since a bucket with a limit below one
            // token could not let a request through.
            if (!n || *n == 0 || *n > 100'000'000) return invalid();
            if (name == "--register-limit")
                o.register_limit = static_cast<double>(*n);
            else if (name == "--lookup-limit")
                o.lookup_limit = static_cast<double>(*n);
            else
                o.alloc_limit = static_cast<double>(*n);
        } else {
            return bad(fmt::format("unknown option {}", name));
        }
    }
    // These adjustments wait until here because the options may come in any order. A reservation
    // shorter than the registration timeout is raised to it. Then, with a per-host cap of 2 and
    // the default requester cap of 2, the requester cap drops to 1; with a per-host cap of 1 it is
    // left alone, as there is no second place to keep free.
    if (o.id_reservation < o.registration_timeout) o.id_reservation = o.registration_timeout;
    // One requester never spends a host's whole quota while the quota leaves room for another.
    if (o.max_relay_per_host > 1 && o.max_relay_per_host_requester >= o.max_relay_per_host)
        o.max_relay_per_host_requester = o.max_relay_per_host - 1;
    return o;
}

}  // namespace vz::rendezvous
