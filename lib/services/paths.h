// The fixed paths of the services source, all under the build-time
// directory PORTDEX_SYSCONFDIR.
#pragma once

#ifndef PORTDEX_SYSCONFDIR
#error "PORTDEX_SYSCONFDIR must name the directory of the services files"
#endif

namespace portdex {

inline constexpr char kSysconfDir[] = PORTDEX_SYSCONFDIR;
inline constexpr char kServicesPath[] = PORTDEX_SYSCONFDIR "/services";
inline constexpr char kDatabasePath[] = PORTDEX_SYSCONFDIR "/services.db";
inline constexpr char kNewDatabasePath[] = PORTDEX_SYSCONFDIR "/services.db.new";

}  // namespace portdex
