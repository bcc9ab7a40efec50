/*
 * Version strings fixed at compile time, one definition shared by all includers.
 */
#pragma once

namespace vv::client {

inline constexpr const char* kSdkVersion = "3.0.4";
inline constexpr const char* kMinBackendVersion = "2.11.0";

}  // namespace vv::client
