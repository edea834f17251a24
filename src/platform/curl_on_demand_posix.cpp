// libcurl on first use: the HTTP client's calls land on these definitions, which open
// libcurl.so.4 the first time any of them runs and hand the call on. The process then starts
// without mapping and binding libcurl and its TLS, IDN, SSH, LDAP and Kerberos chain; a machine
// without the library gets a clear error from the first transfer (logged once) instead of a
// program that does not start.
// The definitions below stand for the library's own: its type-checking macros stay out of them.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <atomic>
#include <cstdarg>

#include <fmt/format.h>

#include "platform/shared_library.h"
#include "util/log.h"

namespace ostrel::platform {
namespace {

constexpr const char* kCurlLibrary = "libcurl.so.4";

// The flags of the program's global set-up call, which is made for it right after the library is
// loaded (before any other call reaches it), so that the set-up alone loads nothing.
std::atomic<long> g_init_flags{CURL_GLOBAL_DEFAULT};

struct CurlCalls {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
};

// The calls, or none when the library or one of its functions is missing (logged once).
const CurlCalls* calls() {
  static const CurlCalls* const loaded = []() -> const CurlCalls* {
    auto lib = SharedLibrary::open(kCurlLibrary);
    std::string error;
    static CurlCalls c;
    bool ok = lib.has_value();
    if (!ok) error = lib.error();
    if (ok) {
      lib->bind("curl_global_init", c.global_init, error);
      lib->bind("curl_easy_init", c.easy_init, error);
      lib->bind("curl_easy_cleanup", c.easy_cleanup, error);
      lib->bind("curl_easy_reset", c.easy_reset, error);
      lib->bind("curl_easy_perform", c.easy_perform, error);
      lib->bind("curl_easy_setopt", c.easy_setopt, error);
      lib->bind("curl_easy_getinfo", c.easy_getinfo, error);
      lib->bind("curl_easy_strerror", c.easy_strerror, error);
      lib->bind("curl_slist_append", c.slist_append, error);
      lib->bind("curl_slist_free_all", c.slist_free_all, error);
      lib->bind("curl_free", c.free, error);
      lib->bind("curl_url", c.url, error);
      lib->bind("curl_url_cleanup", c.url_cleanup, error);
      lib->bind("curl_url_get", c.url_get, error);
      lib->bind("curl_url_set", c.url_set, error);
      ok = error.empty();
    }
    if (ok) {
      if (const CURLcode code = c.global_init(g_init_flags.load()); code != CURLE_OK) {
        error = fmt::format("{}'s set-up failed: {}", kCurlLibrary, c.easy_strerror(code));
        ok = false;
      }
    }
    if (!ok) {
      log::error("ostrel_runtime::platform", "The HTTP client is unavailable: {}", error);
      return nullptr;
    }
    return &c;
  }();
  return loaded;
}

// The option's argument by the type its number says (the same classes curl itself reads).
template <class Call>
CURLcode pass_typed(Call&& call, int option, va_list args) {
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) return call(va_arg(args, curl_off_t));
  if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T) {
    using AnyFunction = void (*)();
    return call(va_arg(args, AnyFunction));
  }
  if (option >= CURLOPTTYPE_OBJECTPOINT) return call(va_arg(args, void*));
  return call(va_arg(args, long));
}

}  // namespace
}  // namespace ostrel::platform

using ostrel::platform::calls;

// The two variadic calls are written in parentheses: the header's own macros of their names would
// otherwise take the definitions over.
extern "C" {

CURLcode curl_global_init(long flags) {
  ostrel::platform::g_init_flags.store(flags);
  return CURLE_OK;
}

CURL* curl_easy_init(void) {
  const auto* c = calls();
  return c ? c->easy_init() : nullptr;
}

void curl_easy_cleanup(CURL* curl) {
  if (const auto* c = calls(); c && curl) c->easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (const auto* c = calls(); c && curl) c->easy_reset(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  const auto* c = calls();
  return c ? c->easy_perform(curl) : CURLE_FAILED_INIT;
}

CURLcode(curl_easy_setopt)(CURL* curl, CURLoption option, ...) {
  const auto* c = calls();
  if (!c) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  const CURLcode result = ostrel::platform::pass_typed(
      [&](auto value) { return c->easy_setopt(curl, option, value); }, static_cast<int>(option), args);
  va_end(args);
  return result;
}

CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  const auto* c = calls();
  if (!c) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every query writes through one pointer
  va_end(args);
  return c->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const auto* c = calls();
  return c ? c->easy_strerror(code) : "the HTTP library (libcurl.so.4) could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  const auto* c = calls();
  return c ? c->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (const auto* c = calls(); c && list) c->slist_free_all(list);
}

void curl_free(void* p) {
  if (const auto* c = calls(); c && p) c->free(p);
}

CURLU* curl_url(void) {
  const auto* c = calls();
  return c ? c->url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  if (const auto* c = calls(); c && handle) c->url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto* c = calls();
  return c ? c->url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto* c = calls();
  return c ? c->url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
