#include <stdlib.h>

#include "platform/curl_library.h"
#include "platform/library_posix.h"

namespace kelto::platform::curl {

namespace {

Library load() {
  Library lib;
  // The handle stays open for the life of the process, as a linked library would.
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!h) return lib;
  const bool all =
      bindSymbol(h, "curl_global_init", lib.global_init) && bindSymbol(h, "curl_easy_init", lib.easy_init) &&
      bindSymbol(h, "curl_easy_cleanup", lib.easy_cleanup) &&
      bindSymbol(h, "curl_easy_reset", lib.easy_reset) &&
      bindSymbol(h, "curl_easy_setopt", lib.easy_setopt) &&
      bindSymbol(h, "curl_easy_getinfo", lib.easy_getinfo) &&
      bindSymbol(h, "curl_multi_init", lib.multi_init) &&
      bindSymbol(h, "curl_multi_cleanup", lib.multi_cleanup) &&
      bindSymbol(h, "curl_multi_setopt", lib.multi_setopt) &&
      bindSymbol(h, "curl_multi_add_handle", lib.multi_add_handle) &&
      bindSymbol(h, "curl_multi_remove_handle", lib.multi_remove_handle) &&
      bindSymbol(h, "curl_multi_perform", lib.multi_perform) &&
      bindSymbol(h, "curl_multi_poll", lib.multi_poll) &&
      bindSymbol(h, "curl_multi_info_read", lib.multi_info_read) &&
      bindSymbol(h, "curl_slist_append", lib.slist_append) &&
      bindSymbol(h, "curl_slist_free_all", lib.slist_free_all) && bindSymbol(h, "curl_url", lib.url) &&
      bindSymbol(h, "curl_url_cleanup", lib.url_cleanup) && bindSymbol(h, "curl_url_get", lib.url_get) &&
      bindSymbol(h, "curl_url_set", lib.url_set) && bindSymbol(h, "curl_free", lib.free);
  // The TLS library writes every session's secrets to the file SSLKEYLOGFILE names, read from the
  // process environment when libcurl initialises; a capture of the traffic would then show the tokens.
  // kelto reads its environment only through its lookup and never honours this variable, so it goes
  // before anything can read it.
  ::unsetenv("SSLKEYLOGFILE");
  lib.loaded = all && lib.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return lib;
}

}  // namespace

const Library& library() {
  static const Library lib = load();
  return lib;
}

}  // namespace kelto::platform::curl
