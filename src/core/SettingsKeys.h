#pragma once

#include <QString>

// Names of the keys of "global.cfg". Their types, defaults and checks: SettingsSchema.h.
namespace SettingsKeys {

inline const QString UpdatesServerAddress = QStringLiteral("UPDATES_SERVER_ADDRESS");
inline const QString RemindUpdates = QStringLiteral("REMIND_UPDATES");
inline const QString UseProxyServer = QStringLiteral("USE_PROXY_SERVER");
inline const QString ProxyServerAddress = QStringLiteral("PROXY_SERVER_ADDRESS");
inline const QString ProxyServerPort = QStringLiteral("PROXY_SERVER_PORT");
inline const QString GlobalDebugSaveApiLog = QStringLiteral("GLOBAL_DEBUG_SAVE_API_LOG");
// Start-up reads every installed file instead of trusting digests remembered for unchanged ones.
inline const QString GlobalFullIntegrityCheck = QStringLiteral("GLOBAL_FULL_INTEGRITY_CHECK");
// Extra CA file for a self-hosted update server; set by hand, no default.
inline const QString UpdatesServerCaFile = QStringLiteral("UPDATES_SERVER_CA_FILE");
// Base64 ed25519 public keys, separated by blanks, one of which must sign the web catalogue.
// Empty (the default): the catalogue is taken unsigned.
inline const QString UpdatesSigningKeys = QStringLiteral("UPDATES_SIGNING_KEYS");
// How many files of a package the installer fetches at once (1 to 16).
inline const QString UpdatesParallelDownloads = QStringLiteral("UPDATES_PARALLEL_DOWNLOADS");
// 1: an update copies files already installed and applies patches against installed versions;
// 0: every file is fetched whole.
inline const QString UpdatesDelta = QStringLiteral("UPDATES_DELTA");
// 1: a file a new version has unchanged becomes a hard link to the installed one, and package
// files are read-only; 0: it is copied, and files stay writable for applications that write
// into their own files.
inline const QString UpdatesShareFiles = QStringLiteral("UPDATES_SHARE_FILES");
// Further addresses serving the same update tree as "UPDATES_SERVER_ADDRESS" (https:// or
// file://, each ending with "/"), separated by blanks; empty (the default): none. Files may come
// from any of them; the catalogue only when the main address cannot be reached and signing keys
// are set.
inline const QString UpdatesMirrors = QStringLiteral("UPDATES_MIRRORS");

// Until the product has its real host.
inline const QString DefaultUpdatesServerAddress = QStringLiteral("https://updates.orvi.example/bin/");
// The product's download page, opened from the manager window.
inline const QString DownloadPageAddress = QStringLiteral("https://updates.orvi.example/download");

} // namespace SettingsKeys
