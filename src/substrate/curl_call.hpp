#pragma once
// What every outgoing HTTP call of this area asks of libcurl: no signals
// (calls run on many threads), plain HTTP or HTTPS only, no redirects (a
// reply is judged where it was asked), certificates checked, and the
// failure's text in `error_text` (CURL_ERROR_SIZE bytes).

#include <curl/curl.h>

namespace tarnwick::hail {

inline void curl_call_defaults(CURL* h, char* error_text) {
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
}

}  // namespace tarnwick::hail
