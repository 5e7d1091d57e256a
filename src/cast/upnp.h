// The UPnP AV control client of casting: SOAP actions on a renderer's AVTransport and
// RenderingControl services, the DIDL-Lite metadata sent with a media URL, the load-and-play
// sequence and the time texts. Every call blocks the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cast {

// How a renderer gets the media (answer texts "direct", "remux", "transcode", "audio").
enum class Mode { direct, remux, transcode, audio };
std::string_view mode_text(Mode m);
inline bool is_streamed(Mode m) { return m != Mode::direct; }

inline constexpr std::string_view kAvTransport = "urn:schemas-upnp-org:service:AVTransport:1";
inline constexpr std::string_view kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

using Args = std::vector<std::pair<std::string, std::string>>;

// [("InstanceID", "0")]: the start of every AVTransport and RenderingControl argument list.
Args instance_id_arg();

// Escapes " & ' < > and drops control characters other than tab, line feed and carriage return.
std::string xml_escape(std::string_view text);

// The SOAP envelope of one action (one line).
std::string soap_envelope(std::string_view service, std::string_view action, const Args& args);

// One action. Success (any status below 400, redirects not followed): the answer body, read up
// to 256 KiB. Errors: "upnp CODE DESCRIPTION" for a fault, "http STATUS" for another error
// answer, the HTTP client's text for a transport failure or the time limit.
std::expected<std::string, std::string> soap_call(const std::string& control_url, std::string_view service,
                                                  std::string_view action, const Args& args,
                                                  std::chrono::milliseconds limit);

// The DLNA fourth field of protocolInfo for a mode.
std::string dlna_features(Mode m);

// The DIDL-Lite metadata of one item.
std::string didl_metadata(std::string_view media_url, std::string_view title, std::string_view mime, Mode m,
                          double duration);

// Stop, SetAVTransportURI (again without metadata when refused) and Play (up to 4 attempts,
// 0.7 s apart). Errors: the first SetAVTransportURI error or the last Play error.
std::expected<void, std::string> load_and_play(const std::string& control_url, const std::string& media_url,
                                               std::string_view title, std::string_view mime, Mode m, double duration);

// Up to 20 rounds: 0.5 s pause, GetTransportInfo; once the renderer says PLAYING, one Seek to
// `start` and done. `current` is asked before every round and before the seek; when it
// answers false (the cast that started this thread was replaced) the rounds end.
void seek_when_playing(const std::string& control_url, double start, std::function<bool()> current = {});

// "HH:MM:SS" (hours may take more digits); non-finite or negative input counts as 0.
std::string format_hms(double seconds);
// "H:MM:SS[.fff][/…]" to seconds; nothing for anything else.
std::optional<double> parse_hms(std::optional<std::string_view> text);

}  // namespace cast
