// Street View: the process-wide panorama state with its in-memory cache, the imagery service's
// metadata call, tile download with retries, blank detection and coarser-zoom fill, and the JSON
// forms of the status and navigation records.
//
// Sections: records, JSON forms, client and settings, load generation, state and cache,
// metadata service, tiles.
//
// Nothing here runs on the control-server thread: the network calls block their caller (API
// handlers run them as blocking work, a stitch runs its tile fetches on worker threads), and no
// Street View lock is held across a request or a wait.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "image/image.h"
#include "streetview/canvas_spare.h"
#include "util/channel.h"
#include "util/expected.h"
#include "util/guarded.h"
#include "util/http_client.h"

namespace ostrel::streetview {

inline constexpr std::string_view kStreetViewTarget = "ostrel_runtime::streetview";
inline constexpr std::string_view kStreetViewUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 "
    "Safari/537.36";

// ---- Records ----------------------------------------------------------------------------------

// One neighbour of a panorama.
struct PanoLink {
  std::string pano_id{};
  std::optional<std::string> description{};  // the metadata reader leaves it absent
  double heading = 0.0;                      // degrees, from this panorama towards the neighbour
  bool operator==(const PanoLink&) const = default;
};

// Full image size of one zoom level, in pixels.
struct TileSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const TileSize&) const = default;
};

// What the metadata service knows of one panorama.
struct PanoMetadata {
  std::string pano_id{};
  std::vector<PanoLink> links{};
  std::vector<TileSize> tile_sizes{};  // index = zoom level
  std::optional<std::string> date{};   // capture date as the service writes it
  double lat = 0.0;                    // degrees
  double lng = 0.0;                    // degrees
  double heading = 0.0;                // compass degrees of the image centre (yaw 0)
  std::uint32_t max_zoom = 5;          // tile_sizes.size() - 1, or 5 without tile sizes
  bool operator==(const PanoMetadata&) const = default;
};

// One cache entry: the metadata and the stitched equirectangular picture, shared with the
// runtime loop so that an evicted panorama can stay on show.
struct StreetViewPano {
  PanoMetadata metadata{};
  image::SharedEquirectImage image{};
};

// One link of the current panorama as a navigation step saw it.
struct NavDebugLink {
  std::string pano_id{};
  double heading = 0.0;  // degrees
  double delta = 0.0;    // |heading - target| brought into [0, 180]
  bool operator==(const NavDebugLink&) const = default;
};

// The projected lookup of a navigation step: the point ahead and the panorama found near it.
struct ProjectedLookup {
  std::optional<double> target_lat{};
  std::optional<double> target_lng{};
  double step_meters = 0.0;
  std::uint32_t radius_meters = 0;
  std::optional<std::string> candidate_pano_id{};
  std::optional<double> candidate_lat{};
  std::optional<double> candidate_lng{};
  std::optional<double> candidate_bearing{};
  std::optional<double> candidate_distance_m{};
  std::optional<double> candidate_delta{};
  bool accepted = false;
  std::optional<std::string> reject_reason{};
  bool operator==(const ProjectedLookup&) const = default;
};

// Trace of the last navigation step; the default value is the trace before any navigation.
struct StreetViewNavDebug {
  std::uint64_t updated_at_ms = 0;  // Unix time
  std::string source{};             // "rest", "websocket", "double_tap", "native_map"
  std::string direction{};
  std::optional<std::string> current_pano_id{};
  std::optional<double> current_lat{};
  std::optional<double> current_lng{};
  std::optional<double> current_heading{};
  double center_heading = 0.0;     // degrees
  double target_heading = 0.0;     // degrees
  double max_deviation_deg = 0.0;  // degrees
  std::vector<NavDebugLink> links{};
  std::optional<ProjectedLookup> projected{};
  std::optional<std::string> chosen_pano_id{};
  std::optional<double> chosen_heading{};
  std::optional<double> chosen_delta{};
  std::optional<std::string> chosen_source{};
  std::string outcome{};
  bool operator==(const StreetViewNavDebug&) const = default;
};

// The status snapshot served by the API and the status push. Built fresh per answer; owns
// copies of everything in it.
struct StreetViewStatusResponse {
  bool active = false;
  std::optional<std::string> pano_id{};
  std::optional<double> lat{};
  std::optional<double> lng{};
  std::optional<double> heading{};
  std::optional<double> view_heading{};  // filled only by the builders that know the view
  std::optional<std::string> date{};
  std::vector<PanoLink> links{};
  bool loading = false;
  std::uint64_t cached_count = 0;
  std::string quality = "dynamic";
  StreetViewNavDebug nav_debug{};
  bool operator==(const StreetViewStatusResponse&) const = default;
};

// Copies taken out from under the state's lock (records are plain values: a copy is deep).
inline StreetViewNavDebug clone_nav_debug(const StreetViewNavDebug& d) { return d; }
inline std::vector<PanoLink> clone_pano_links(const std::vector<PanoLink>& links) { return links; }
inline PanoMetadata clone_pano_metadata(const PanoMetadata& m) { return m; }

// ---- JSON forms -------------------------------------------------------------------------------
// Text forms are compact with keys in declared order; optional values are written as null and
// never left out; non-finite numbers are null.

// [{"pano_id":..,"heading":..,"description":..|null},...]; an empty list is [].
void pano_links_to_json(std::span<const PanoLink> links, std::string& out);
std::string status_response_to_json(const StreetViewStatusResponse& status);
// The generic form (keys in byte order, `nav_debug` always an object) for the status push.
nlohmann::json status_response_to_value(const StreetViewStatusResponse& status);

// ---- Client and settings ----------------------------------------------------------------------

// The outside addresses, each a base with scheme (a path below it is kept).
struct StreetViewEndpoints {
  std::string rpc_url{};        // metadata and nearest-panorama calls
  std::string tile_url{};       // street-level tiles, "/v1/tile" below it
  std::string photo_url{};      // user photo panoramas, "/p/..." below it
  std::string geocoder_url{};   // place search, "/search" below it
  std::string maps_site_url{};  // the web map site, the place search's fallback ("/maps/...")
};
inline constexpr std::string_view kDefaultRpcUrl = "https://maps.googleapis.com";
inline constexpr std::string_view kDefaultTileUrl = "https://streetviewpixels-pa.googleapis.com";
inline constexpr std::string_view kDefaultPhotoUrl = "https://lh3.ggpht.com";
inline constexpr std::string_view kDefaultGeocoderUrl = "https://nominatim.openstreetmap.org";
// From the settings `streetview_rpc_url`, `streetview_tile_url`, `streetview_photo_url`,
// `geocoder_url` and `maps_site_url`; an absent or blank one gives the public host. The map site
// is checked where it is used (the fallback fails), so that a bad one never stops start-up.
StreetViewEndpoints endpoints_from_config(const config::Config& config);

// The HTTP handle of every imagery request: cheap to copy into each request task. Every request
// carries kStreetViewUserAgent; tiles have their own 6-second time-out.
struct StreetViewClient {
  std::shared_ptr<const util::HttpClient> http{};       // metadata and search calls
  std::shared_ptr<const util::HttpClient> tile_http{};  // tiles: 6 s per request
  StreetViewEndpoints endpoints{};
  explicit operator bool() const { return http && tile_http; }
};
// Fails when an address is not an http or https address. `base` carries the client options
// shared by every outside call (time-out aside): the test-only trust anchor and resolve list.
[[nodiscard]] expected<StreetViewClient, std::string> make_streetview_client(
    StreetViewEndpoints endpoints, util::HttpClientOptions base = {});

// ---- Load generation --------------------------------------------------------------------------

// The counter of foreground loads: every foreground load advances it, and all tile work of an
// older load stops once it differs from that load's value. Called from any thread; waiters are
// woken at once by an advance.
class LoadGeneration {
 public:
  std::uint64_t current() const;
  // Advances by one and returns the new value (this load's generation).
  std::uint64_t advance();
  // Blocks until `deadline` or until the counter differs from `value`; true when it differs.
  bool wait_changed(std::uint64_t value, std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t value_ = 0;
};
using SharedLoadGeneration = std::shared_ptr<LoadGeneration>;

// What every tile fetch carries to know whether its load is still wanted.
struct LoadToken {
  SharedLoadGeneration generation;
  std::uint64_t value = 0;
  bool stale() const { return generation->current() != value; }
};

// ---- State and cache --------------------------------------------------------------------------

// The one Street View record, behind the `Guarded` handle of the shared state. Writers: the
// loaders (cache, current, preload queue, loading), the navigation trace and the cache-clearing
// endpoint, each from its own worker or handler thread; readers: the status push and the runtime
// loop. Only in-memory work happens under its lock; take the shared state's lock first.
struct StreetViewState {
  StreetViewNavDebug nav_debug{};
  std::vector<std::string> cache_order{};    // cached ids, oldest first
  std::vector<std::string> preload_queue{};  // neighbours waiting for a background preload
  std::optional<PanoMetadata> current{};     // the panorama on show
  std::filesystem::path cache_dir{};         // <data>/streetview_cache, never created here
  StreetViewClient client{};
  std::map<std::string, StreetViewPano> cache{};
  // Its own shared handle, so tile work reads it without the lock.
  SharedLoadGeneration load_generation = std::make_shared<LoadGeneration>();
  std::uint64_t cache_bytes = 0;
  std::uint64_t cache_budget_bytes = kCacheBudgetBytes;
  bool loading = false;  // a foreground load is running
  // Where the canvas of a stitched panorama goes when the cache lets go of it; the stitches of
  // the loaders take it. Its own handle, so that a stitch reaches it without the lock.
  SharedCanvasSpare canvas_spare = std::make_shared<CanvasSpare>();
};

StreetViewState make_street_view_state(StreetViewClient client, std::filesystem::path cache_dir);

// width x height x 4, saturating.
std::uint64_t accounted_bytes(const image::SharedEquirectImage& image);

// A stitched picture shared for the cache: when the cache lets go of it (eviction, replacement)
// while nothing else holds it, its memory becomes the state's spare canvas.
image::SharedEquirectImage share_stitched(image::EquirectImage image);

// Write lock held: inserts or replaces (a replaced id keeps its place in the eviction order),
// then applies the budget.
void cache_insert_pano(StreetViewState& state, const std::string& pano_id, StreetViewPano pano);
// Write lock held: drops the oldest entries while over budget, never the last one.
void evict_panos(StreetViewState& state);
// Write lock held: empties the cache and lets the spare canvas go, and logs "Street View cache
// cleared"; the current panorama, the preload queue and `loading` stay.
void clear_pano_cache(StreetViewState& state);
// Read lock held: the cached picture, sharing ownership with the cache; null when not cached.
image::SharedEquirectImage cached_pano_image(const StreetViewState& state, const std::string& pano_id);
// Read lock held: the snapshot without the view heading.
StreetViewStatusResponse street_view_status(const StreetViewState& state);

// The compass direction the front of the room faces: (forward + pano heading - yaw) mod 360 in
// [0, 360), all degrees.
double view_heading_degrees(double forward_direction, double pano_heading, double yaw);

// ---- Metadata service -------------------------------------------------------------------------

// Answers larger than this are refused while they stream in.
inline constexpr std::uint64_t kMaxRpcAnswerBytes = 16ull << 20;
// Bodies quoted in error texts are cut to this many bytes.
inline constexpr std::size_t kMaxQuotedBodyBytes = 4096;

// Blocks. The panorama's metadata; errors are display texts.
[[nodiscard]] expected<PanoMetadata, std::string> get_pano_metadata(const StreetViewClient& client,
                                                                    const std::string& pano_id);
// The exact request body of the metadata call.
std::string metadata_request_body(std::string_view pano_id);
// A neighbour node of the reply as a link, or nothing (wrong shape, the panorama itself, or a
// node within 0.5 m of the current position).
std::optional<PanoLink> parse_neighbour_link(const nlohmann::json& node, std::string_view current_pano_id,
                                             double current_lat, double current_lng,
                                             std::optional<double> link_heading);
// Initial great-circle bearing in [0, 360) degrees.
double bearing_degrees(double lat1, double lng1, double lat2, double lng2);
// The next (width, height) pair of the reply's tile-size elements at or after `at`, moving `at`
// past it; nothing at the end.
std::optional<TileSize> find_size_pair(const nlohmann::json& elements, std::size_t& at);

// ---- Tiles ------------------------------------------------------------------------------------

inline constexpr std::uint32_t kTilePixels = 512;
inline constexpr std::uint64_t kMaxTileBodyBytes = 8ull << 20;
inline constexpr std::uint32_t kMaxTileSide = 8192;  // a tile declaring more is not decoded

// The two tile error kinds, told apart by type.
struct TileDecodedBlank {};
struct TileLoadCancelled {};
// What made a tile fetch fail, for the stitch's diagnostics.
enum class TileFailureKind { None, Status, Transport, Decode };
struct ErrorMessage {
  std::string text{};
  // What led to this error, nearest first (a widening search's last failure).
  std::vector<std::string> causes{};
  TileFailureKind tile_failure = TileFailureKind::None;
};
using StreetViewError = std::variant<ErrorMessage, TileDecodedBlank, TileLoadCancelled>;
// "tile decoded as blank", "tile load cancelled for stale Street View pano", or the message.
std::string error_text(const StreetViewError& error);
// The text followed by each of its causes, joined by ": ".
std::string error_text_with_causes(const StreetViewError& error);
bool is_cancelled(const StreetViewError& error);
// The display text of a tile's last error, or "unknown tile failure" without one.
std::string tile_failure_text(const std::optional<StreetViewError>& error);

// Whether a blank tile (column, row) of a stitched grid lies inside content of that size.
bool blank_tile_in_extent(std::span<const std::pair<std::uint32_t, std::uint32_t>> blank_tiles,
                          std::uint32_t width, std::uint32_t height);

// The address of one tile: the photo host for "CIHM…" and "AF1Qip…" ids, else the tile host.
std::string tile_url(const StreetViewEndpoints& endpoints, std::string_view pano_id, std::uint32_t x,
                     std::uint32_t y, std::uint32_t zoom);

using RgbaImage = image::EquirectImage;

// Blocks (on a worker thread). One tile as RGBA, with up to 4 attempts, blank detection and
// the fill from the parent tile of the next coarser zoom.
[[nodiscard]] expected<RgbaImage, StreetViewError> fetch_tile(const StreetViewClient& client,
                                                              const std::string& pano_id, std::uint32_t x,
                                                              std::uint32_t y, std::uint32_t zoom,
                                                              const LoadToken& token);
// A cell of a larger picture (a stitch's canvas) that a tile may be decoded straight into: `height`
// rows of `width` RGBA pixels from `rgba`, `stride` pixels apart.
struct TileCell {
  std::uint8_t* rgba = nullptr;
  std::size_t stride = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
// As fetch_tile, except that a JPEG of exactly the cell's size is decoded straight into `cell`:
// the answer is then empty (nullopt), the tile's pixels being in the cell. Any other picture,
// and a tile rebuilt from its parent, is its own image as from fetch_tile. The cell holds nothing
// worth keeping after a failure, nor after a success that returned an image.
[[nodiscard]] expected<std::optional<RgbaImage>, StreetViewError> fetch_tile_into(
    const StreetViewClient& client, const std::string& pano_id, std::uint32_t x, std::uint32_t y,
    std::uint32_t zoom, const LoadToken& token, const TileCell& cell);
// Waits, ending early with TileLoadCancelled as soon as the load is stale.
[[nodiscard]] expected<void, StreetViewError> cancellable_sleep(std::chrono::milliseconds duration,
                                                                const LoadToken& token);
// Nearly all black: more than 98.5 % of the samples (every 16th pixel of every 16th row) dark.
bool tile_is_blank(const RgbaImage& tile);

// The permits that bound the tile fetches of one stitch. Called from any thread.
class TileSemaphore {
 public:
  explicit TileSemaphore(std::size_t permits = 8) : free_(permits) {}
  // Blocks for a permit; false once closed.
  bool acquire();
  void release();
  // Wakes every waiter with a refusal; later acquires fail too.
  void close();

 private:
  std::mutex mutex_{};
  std::condition_variable cv_{};
  std::size_t free_{};
  bool closed_ = false;
};

struct TileOk {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  RgbaImage image;       // empty when in_cell
  bool in_cell = false;  // the pixels went straight into the cell given to tile_task
};
struct TileBlank {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
};
struct TileFailed {
  TileFailureKind kind = TileFailureKind::None;
};
struct TileAborted {
  StreetViewError error{};
};
using TileOutcome = std::variant<TileOk, TileBlank, TileFailed, TileAborted>;

// Blocks (on a worker thread): one tile fetch under a permit, classified for the stitcher; with a
// cell, fetched by fetch_tile_into.
TileOutcome tile_task(TileSemaphore& permits, const StreetViewClient& client, const std::string& pano_id,
                      std::uint32_t x, std::uint32_t y, std::uint32_t zoom, const LoadToken& token,
                      const TileCell* cell = nullptr);

// ---- Stitching --------------------------------------------------------------------------------

using TileCoord = std::pair<std::uint32_t, std::uint32_t>;  // (column, row)

// The first 24 pairs as "x,y" separated by blanks, then "+N more" for the rest; empty for none.
std::string format_tile_coords(std::span<const TileCoord> coords);

// The stitch canvas of one panorama: its sides are refused above these (a metadata size from
// the service cannot ask for more memory than a zoom-5 panorama needs twice over).
inline constexpr std::uint32_t kMaxStitchWidth = 32768;
inline constexpr std::uint32_t kMaxStitchHeight = 16384;

// Blocks (its tile fetches run on up to 8 worker threads of its own). One panorama at one zoom
// as a single equirectangular RGBA image: all tiles pasted onto one canvas, cropped to the
// metadata's size or to the content inside the service's black padding; an incomplete stitch
// retries one zoom lower. Fails with TileLoadCancelled as soon as the load is stale. With a
// spare, the canvas is the spare's memory when it fits; every byte of it is written either way.
[[nodiscard]] expected<RgbaImage, StreetViewError> stitch_pano(const StreetViewClient& client,
                                                               const std::string& pano_id, std::uint32_t zoom,
                                                               std::optional<TileSize> image_size,
                                                               const LoadToken& token,
                                                               CanvasSpare* spare = nullptr);

// ---- Loading ----------------------------------------------------------------------------------
// Each loader blocks its caller (an API or WebSocket worker thread, never the server thread) and
// takes the state's lock only for in-memory work. Quality is 0..3; the tile zoom is quality + 2.

using StreetViewStateHandle = Guarded<StreetViewState>;

// The zoom's entry of the metadata's tile sizes, when the list has one.
std::optional<TileSize> image_size_for_zoom(const PanoMetadata& metadata, std::uint32_t zoom);

// Makes the panorama with this id current: from the cache, else by its metadata and a stitch
// (the result enters the cache). Advances the load generation, cache hits included. A load that
// a newer one overtook caches what it got, changes nothing else and ends as TileLoadCancelled.
// The caller has set `loading` and clears it on failure.
[[nodiscard]] expected<StreetViewPano, StreetViewError> goto_pano(const StreetViewStateHandle& state,
                                                                  const std::string& pano_id,
                                                                  std::uint8_t quality);
// Downloads into the cache the last not yet cached neighbour of the preload queue; false when
// a foreground load runs or nothing is left. Never advances the load generation.
[[nodiscard]] expected<bool, StreetViewError> preload_pano(const StreetViewStateHandle& state,
                                                           std::uint8_t quality);
// The body of a background preload task: one preload, an error logged as "Preload error: {}".
void drive_pano_preload(const StreetViewStateHandle& state, std::uint8_t quality);

// ---- Location search and map links ------------------------------------------------------------

// A text read as a decimal number: optional sign, digits with an optional fraction, optional
// exponent. "nan", "inf", hexadecimal forms and surrounding blanks are not numbers.
std::optional<double> parse_decimal(std::string_view text);
// The shortest decimal text that reads back as the same double, never in exponent form.
std::string shortest_decimal(double value);

// The exact body of the nearest-panorama call.
std::string single_image_search_body(double lat, double lng, std::uint32_t radius_m);
// Blocks. The id of the panorama nearest to the point within the radius; coordinates that are
// not finite fail before any request.
[[nodiscard]] expected<std::string, std::string> single_image_search(const StreetViewClient& client,
                                                                     double lat, double lng,
                                                                     std::uint32_t radius_m);
// Finds an outdoor panorama near the point with a widening search (radius x1, x2, x4, x10,
// saturating), loads it and makes it current. Same rules of overtaking as goto_pano.
[[nodiscard]] expected<StreetViewPano, StreetViewError> goto_location(const StreetViewStateHandle& state,
                                                                      double lat, double lng,
                                                                      std::uint32_t radius_m,
                                                                      std::uint8_t quality);

// The readers of a pasted map link; none of them fails, they give nothing.
std::optional<std::pair<double, double>> coords_from_maps_url(std::string_view url);  // (lat, lng)
std::optional<double> heading_from_maps_url(std::string_view url);                    // degrees in [0, 360)
std::optional<std::string> pano_id_from_maps_url(std::string_view url);

// One match of the geocoder as it answers it (its coordinates are texts).
struct NominatimResponse {
  std::string lat{};
  std::string lon{};
  std::string display_name{};
  std::optional<std::string> class_name{};  // "class"
  std::optional<std::string> type{};
  std::optional<double> importance{};
  bool operator==(const NominatimResponse&) const = default;
};

// One place found by the geocoder.
struct StreetViewSearchResult {
  std::string display_name{};
  double lat = 0.0;  // degrees
  double lng = 0.0;  // degrees
  std::optional<std::string> class_name{};
  std::optional<std::string> place_type{};
  std::optional<double> importance{};
  bool operator==(const StreetViewSearchResult&) const = default;
};

// The geocoder's answer body: one JSON array of matches. Any fault fails the whole answer with
// "error decoding response body", the JSON reader's description as its cause.
[[nodiscard]] expected<std::vector<NominatimResponse>, ErrorMessage> read_nominatim_results(
    std::string_view body);

inline constexpr std::string_view kStreetViewApiTarget = "ostrel_runtime::api::streetview";

// Blocks. Places for a free-text query, in the geocoder's order; a geocoder refusing the query
// (another status outside 2xx) gives an empty list (and a warning). A geocoder that is down or
// overloaded (5xx, 429) fails with kGeocoderServiceFailed and the status. Errors are the
// message of the control API's CONTENT_NOT_FOUND answer.
[[nodiscard]] expected<std::vector<StreetViewSearchResult>, std::string> geocode_address(
    const StreetViewClient& client, std::string_view query, std::uint64_t limit);
inline constexpr std::string_view kGeocoderServiceFailed = "Geocoding service returned status: ";

// The place search's answer: compact, keys in declared order, absent values and non-finite
// numbers as null.
struct StreetViewSearchResponse {
  std::vector<StreetViewSearchResult> results{};
  std::uint64_t count = 0;  // results.size()
  bool operator==(const StreetViewSearchResponse&) const = default;
};
std::string search_response_to_json(const StreetViewSearchResponse& response);

// ---- Maps page fallback -----------------------------------------------------------------------
// When the geocoder has nothing, the map site's search page for the query is read, the link to
// its map data found, and places picked out of that data. Every log line names the target
// kStreetViewApiTarget.

// The search page and the map data are refused above this size.
inline constexpr std::uint64_t kMaxMapsPageBytes = 8ull << 20;

// The first `<link href="...">` of the page (entities "&amp;", "&#39;" and "&quot;" decoded) that
// holds "tbm=map" and stays on the map site: a path ("/..."), made absolute with `site_url`, or an
// absolute http(s) address whose scheme, host and port are those of `site_url`. Links to any other
// host are passed over. Fails with "Google Maps search response did not include map JSON link".
[[nodiscard]] expected<std::string, std::string> find_map_json_link(std::string_view page,
                                                                    std::string_view site_url);
// Map data text as the site serves it: leading white space, then an optional ")]}'" guard and the
// line breaks after it, then one JSON value.
[[nodiscard]] expected<nlohmann::json, std::string> parse_map_data(std::string_view text);
// At most `limit` places of the map data (root[64] holds them), class "google_maps", without
// importance; a place with the display name of one kept already (ASCII case ignored), or within
// 0.00003 degrees of it on both axes, is left out.
std::vector<StreetViewSearchResult> extract_maps_places(const nlohmann::json& root, std::size_t limit);
// Blocks. The two requests of the fallback with the client (the search page, then the map data)
// and the places of the data; the error is the failure's text for the caller's log.
[[nodiscard]] expected<std::vector<StreetViewSearchResult>, std::string> maps_search_fallback(
    const StreetViewClient& client, std::string_view query, std::size_t limit);

// ---- Link navigation and its trace -----------------------------------------------------------
// Headings are compass degrees. Every step projects 30 m ahead and searches 25 m around it.

inline constexpr double kNavStepMeters = 30.0;
inline constexpr std::uint32_t kNavSearchRadiusMeters = 25;

// What projected_lookup picked: the panorama, its heading from the current one, its difference
// from the target heading and how it was found ("projected" or "link").
struct NavChoice {
  std::string pano_id{};
  double heading = 0.0;
  double delta = 0.0;
  std::string source{};
  bool operator==(const NavChoice&) const = default;
};

// |a - b| with the difference wrapped into [-180, 180]: in [0, 180].
double heading_delta(double a, double b);
// The target heading in [0, 360) for a direction word (trimmed, any ASCII case): "up"/"forward"
// add 0, "back"/"down"/"backward" 180, "left" -90, "right" 90; nothing for another word.
std::optional<double> direction_heading(double view_heading, std::string_view direction);
// The point `meters` from (lat, lng) along `heading` on the earth sphere; the longitude is not
// folded back into [-180, 180]. (lat, lng) degrees.
std::pair<double, double> destination_point(double lat, double lng, double heading, double meters);
// Great-circle distance in metres (haversine).
double haversine_meters(double lat1, double lng1, double lat2, double lng2);

// Write lock held: starts a new trace from the state's current panorama (its links with their
// deltas, the point ahead) with the outcome "pending projected lookup", and logs it.
void begin_nav_debug(StreetViewState& state, std::string_view source, std::string_view direction,
                     double center_heading, double target_heading, double max_deviation);
// Write lock held: completes the trace with what was chosen and how the step ended, and logs it.
void finish_nav_debug(StreetViewState& state, std::optional<std::string> chosen_pano_id,
                      std::optional<double> chosen_heading, std::optional<double> chosen_delta,
                      std::optional<std::string> chosen_source, std::string outcome);
// Blocks (no lock is held across its requests). The panorama to step to: the one nearest to the
// point `step_meters` ahead when it is a linked neighbour more than 2 m away within
// `max_deviation` of the target, else the closest link within it (the earlier one on a tie);
// nothing when neither qualifies. Writes the lookup into the trace; never fails.
std::optional<NavChoice> projected_lookup(const StreetViewStateHandle& state, double target_heading,
                                          double step_meters, double max_deviation,
                                          std::uint32_t radius_meters);

// The quality level for a projection whose reference mosaic is `width` pixels wide: 3 above
// 10000, 2 above 5760, 1 from 961, else 0.
std::uint8_t quality_for_mosaic_width(std::uint32_t width);

// ---- Native map preview -----------------------------------------------------------------------
// The operator window's map pictures: Web-Mercator raster tiles of 256 pixels from a street-map
// or a satellite tile service, composed on a thread of their own into one RGBA picture.

// The tile style, stored as one byte.
enum class MapStyle : std::uint8_t { Voyager = 0, Satellite = 1 };
// "Voyager" or "Satellite": the style in request keys, cache keys and log lines.
std::string_view map_style_name(MapStyle style);

// The street tile host's "{s}" becomes the sub-host letter a-d of the tile; the satellite host
// has one address. Both are base addresses with scheme; the tile paths follow them.
inline constexpr std::string_view kDefaultMapTilesStreetUrl = "https://{s}.basemaps.cartocdn.com";
inline constexpr std::string_view kDefaultMapTilesSatelliteUrl = "https://server.arcgisonline.com";
// The dashboard map's further satellite sources: the imagery service's second host, then the
// query tile service.
inline constexpr std::string_view kDefaultMapTilesSatelliteFallbackUrls[] = {
    "https://services.arcgisonline.com", "https://mt1.google.com"};
inline constexpr std::string_view kNativeMapUserAgent = "Ostrel Vuriduzev Irezeza/0.1 native map preview";
inline constexpr std::uint32_t kMapTilePixels = 256;
inline constexpr std::uint32_t kMaxNativeMapZoom = 19;
// A tile answer longer than this fails while it streams in; a tile declaring more than this on a
// side is refused before decoding (the services send 256 x 256, 512 x 512 on dense displays).
inline constexpr std::uint64_t kMaxMapTileBodyBytes = 8ull << 20;
inline constexpr std::uint32_t kMaxMapTileSide = 1024;
inline constexpr std::chrono::milliseconds kMapTileTimeout{8000};

// Where the tiles come from and how they are fetched.
struct MapTileSources {
  std::string street_url = std::string(kDefaultMapTilesStreetUrl);
  std::string satellite_url = std::string(kDefaultMapTilesSatelliteUrl);
  util::HttpClientOptions
      http{};  // the test-only trust anchor and resolve list; the time-out is set per tile
};
// From the settings `map_tiles_street_url` and `map_tiles_satellite_url` (absent or blank: the
// public hosts) with the test-only network settings.
MapTileSources map_tile_sources_from_config(const config::Config& config);
// The dashboard map's further satellite sources in their order, from the setting
// `map_tiles_satellite_fallback_urls` (absent: the public ones), each without surrounding blanks
// or a trailing "/"; an entry left blank stays in its place as an empty text (that source is left
// out).
std::vector<std::string> map_satellite_fallback_urls_from_config(const config::Config& config);
// The address of one tile; `column` is already wrapped into [0, 2^zoom).
std::string map_tile_url(const MapTileSources& sources, MapStyle style, std::uint32_t zoom,
                         std::uint32_t column, std::uint32_t row);

// A map picture's centre, size, zoom and style.
struct NativeMapView {
  double lat = 0.0;  // degrees
  double lng = 0.0;  // degrees
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t zoom = 0;
  MapStyle style = MapStyle::Voyager;
};

// One composed map picture: RGBA8, rows top to bottom, with the request's view (also for the
// placeholder).
struct NativeMapImage : NativeMapView {
  std::vector<std::uint8_t> pixels{};
};
using NativeMapChannel = Channel<NativeMapImage>;

struct NativeMapRequest : NativeMapView {
  NativeMapChannel::Sender reply{};
  MapTileSources sources{};
};

// The decoded tiles of the process, keyed "{style}:{zoom}:{column}:{row}". At most 1024 tiles:
// an insertion into a full cache first removes 256 in the map's own order. Called from any
// thread; the lock is held for a lookup or an insertion, never for a download. A tile is never
// changed once stored, so a lookup shares it instead of copying its pixels.
using SharedMapTile = std::shared_ptr<const RgbaImage>;
class NativeMapTileCache {
 public:
  static constexpr std::size_t kCapacity = 1024;
  static constexpr std::size_t kEvictCount = 256;
  SharedMapTile find(const std::string& key) const;  // null when not cached
  void insert(const std::string& key, SharedMapTile tile);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, SharedMapTile> tiles_;
};
// The one cache of the process, made on first use.
NativeMapTileCache& native_map_tile_cache();

// Blocks (the downloads run one after another on the calling thread). The picture of the
// request, or the striped placeholder when no tile could be used; logs as it goes.
NativeMapImage compose_native_map(const NativeMapRequest& request, NativeMapTileCache& cache);
// The body of a "native-map-loader" thread: compose_native_map with the process's cache, then
// the one send on the reply channel (dropped when nobody listens any more).
void run_native_map_preview(NativeMapRequest request);

}  // namespace ostrel::streetview
