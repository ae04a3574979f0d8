#pragma once

// Who the program is and the window it opens; fixed when the program is built.

#include <string_view>

namespace brindlecast::identity {

inline constexpr std::string_view product_name = "Brindlecast";
inline constexpr std::string_view package_name = "brindlecast-desktop";
// Names the folders under the user's data and cache directories that hold the page's data.
inline constexpr std::string_view application_id = "org.brindlecast.desktop";
inline constexpr std::string_view window_title = "Brindlecast Desktop";

inline constexpr int window_width = 1280;
inline constexpr int window_height = 860;
inline constexpr int minimum_width = 760;
inline constexpr int minimum_height = 680;

// The page is served under this scheme and origin; "index.html" is its start.
inline constexpr std::string_view page_scheme = "app";
inline constexpr std::string_view page_origin = "app://main";
inline constexpr std::string_view start_url = "app://main/index.html";

} // namespace brindlecast::identity
