/*
 * Holds the database schema as SQL text, one string_view constant per script, each viewing a
 * literal with static storage. k001 creates the base tables with a write-ahead journal, foreign
 * keys that cascade or set NULL on delete, and text timestamps from datetime('now'). Each later
 * constant alters or extends what earlier ones left, and some depend on them: k004 alters the
 * waf_rules table that k003 creates. Statements guarded by IF NOT EXISTS or INSERT OR IGNORE
 * survive a second run, but ADD COLUMN, unguarded CREATE statements and the table rebuilds fail on
 * one, so each script must run once. MORVANE_GEN_TRIGGERS attaches triggers that add one to the
 * single config_generation row whenever a row of the named table changes.
 */
#include "db/scripts.hpp"

namespace db::scripts {

// Each script is safe to read on its own: the run order and the guards live in migrations.cpp.

const std::string_view k001 = R"sql(
-- base schema
PRAGMA journal_mode = WAL;
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS certs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  domain TEXT,
  not_before TEXT,
  not_after TEXT,
  cert_pem TEXT,
  key_pem TEXT,
  acme_domain TEXT,
  acme_expires TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS policies (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  rule_engine TEXT NOT NULL DEFAULT 'DetectionOnly',
  rules TEXT NOT NULL DEFAULT '',
  score_threshold INTEGER NOT NULL DEFAULT 10,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS sites (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  server_name TEXT NOT NULL UNIQUE,
  target TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  cert_id INTEGER REFERENCES certs(id) ON DELETE SET NULL,
  acme_enabled INTEGER NOT NULL DEFAULT 0,
  waf_policy_id INTEGER REFERENCES policies(id) ON DELETE SET NULL,
  hsts INTEGER NOT NULL DEFAULT 0,
  x_frame INTEGER NOT NULL DEFAULT 0,
  x_content_type INTEGER NOT NULL DEFAULT 0,
  xss_protection INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS traffic_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  timestamp TEXT NOT NULL DEFAULT (datetime('now')),
  client_ip TEXT,
  method TEXT,
  host TEXT,
  path TEXT,
  status_code INTEGER,
  response_ms INTEGER,
  blocked INTEGER NOT NULL DEFAULT 0,
  block_reason TEXT,
  waf_score INTEGER,
  country TEXT
);
CREATE INDEX IF NOT EXISTS idx_traffic_site ON traffic_events(site_id);
CREATE INDEX IF NOT EXISTS idx_traffic_ts ON traffic_events(timestamp);
CREATE INDEX IF NOT EXISTS idx_traffic_blocked ON traffic_events(blocked);
CREATE TABLE IF NOT EXISTS geoip_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  mode TEXT NOT NULL DEFAULT 'block',
  action TEXT NOT NULL DEFAULT 'drop',
  countries TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS acme_accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT NOT NULL,
  private_key TEXT NOT NULL,
  directory TEXT NOT NULL DEFAULT 'https://acme-v02.api.letsencrypt.org/directory',
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// SQLite accepts ADD COLUMN with NOT NULL only when a non-null default is given, so every existing
// site gets listen_port 80. A second run stops with a duplicate-column error, as would every ADD
// COLUMN script here.
const std::string_view k002 = R"sql(
-- per-site listen port
ALTER TABLE sites ADD COLUMN listen_port INTEGER NOT NULL DEFAULT 80;
)sql";

// Each rule belongs to one policy and is deleted with it through ON DELETE CASCADE, which SQLite
// enforces only on connections that switch foreign_keys on.
const std::string_view k003 = R"sql(
-- WAF rules table
CREATE TABLE IF NOT EXISTS waf_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  zone TEXT NOT NULL DEFAULT 'ANY',
  pattern TEXT NOT NULL,
  score INTEGER NOT NULL DEFAULT 5,
  action TEXT NOT NULL DEFAULT 'score',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_rules_policy ON waf_rules(policy_id);
)sql";

// The unique index is partial, so rows with external_id NULL stay out of it. Example: a second
// (policy 1, external_id 942100) row fails, the same id under policy 2 is accepted, and any number
// of NULL rows is allowed.
const std::string_view k004 = R"sql(
-- add external_id to waf_rules
ALTER TABLE waf_rules ADD COLUMN external_id INTEGER;
CREATE UNIQUE INDEX IF NOT EXISTS idx_rules_external_id ON waf_rules(policy_id, external_id)
  WHERE external_id IS NOT NULL;
)sql";

// Every existing and new policy holds challenge_threshold 0 until a value is written.
const std::string_view k005 = R"sql(
-- per-policy challenge threshold
ALTER TABLE policies ADD COLUMN challenge_threshold INTEGER NOT NULL DEFAULT 0;
)sql";

// Values are TEXT, so numbers are stored and compared as strings. INSERT OR IGNORE seeds
// traffic_retention_days as '0' only when that key is absent, so a value already set survives.
const std::string_view k006 = R"sql(
-- application settings
CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT OR IGNORE INTO settings (key, value) VALUES ('traffic_retention_days', '0');
)sql";

// SQLite adds one column per ALTER TABLE statement, hence two. Existing policies start with
// geoip_mode 'off' and an empty country list.
const std::string_view k007 = R"sql(
-- per-policy country rules
ALTER TABLE policies ADD COLUMN geoip_mode TEXT NOT NULL DEFAULT 'off';
ALTER TABLE policies ADD COLUMN geoip_countries TEXT NOT NULL DEFAULT '';
)sql";

// The three columns are nullable with no default, so every rule present when this runs, and any
// rule inserted without them, holds NULL.
const std::string_view k008 = R"sql(
-- remember what an imported rule looked like on import
ALTER TABLE waf_rules ADD COLUMN imported_pattern TEXT;
ALTER TABLE waf_rules ADD COLUMN imported_score INTEGER;
ALTER TABLE waf_rules ADD COLUMN imported_action TEXT;
)sql";

// tls_port is nullable with no default, so each existing site starts with NULL there, while
// tls_redirect starts at 0.
const std::string_view k009 = R"sql(
-- per-site HTTPS
ALTER TABLE sites ADD COLUMN tls_port INTEGER;
ALTER TABLE sites ADD COLUMN tls_redirect INTEGER NOT NULL DEFAULT 0;
)sql";

// acme_failures starts at 0 on every existing certificate; the three TEXT columns start at NULL.
const std::string_view k010 = R"sql(
-- 010_acme_renewal
ALTER TABLE certs ADD COLUMN acme_last_attempt TEXT;
ALTER TABLE certs ADD COLUMN acme_last_error TEXT;
ALTER TABLE certs ADD COLUMN acme_next_attempt TEXT;
ALTER TABLE certs ADD COLUMN acme_failures INTEGER NOT NULL DEFAULT 0;
)sql";

// Existing sites keep sending DENY; sites made later get the default.
const std::string_view k011 = R"sql(
-- 011_x_frame_value
ALTER TABLE sites ADD COLUMN x_frame_value TEXT NOT NULL DEFAULT 'SAMEORIGIN';
UPDATE sites SET x_frame_value = 'DENY';
)sql";

// Events stored before this script carry NULL in matched_rules.
const std::string_view k013 = R"sql(
-- 013_rule_attribution
ALTER TABLE traffic_events ADD COLUMN matched_rules TEXT;
)sql";

// policy_rule_sets is keyed on (policy_id, set_id), so a second plain INSERT for the same pair
// fails. The three new waf_rules columns start at NULL on existing rules; k020 later moves
// rule_set into cloned_from_set on cloned rows.
const std::string_view k015 = R"sql(
-- 015_rule_sets
ALTER TABLE waf_rules ADD COLUMN rule_set TEXT;
ALTER TABLE waf_rules ADD COLUMN cloned_from_external_id INTEGER;
ALTER TABLE waf_rules ADD COLUMN cloned_from_version INTEGER;
CREATE TABLE IF NOT EXISTS policy_rule_sets (
  policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  set_id TEXT NOT NULL,
  name TEXT,
  version INTEGER NOT NULL,
  installed_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (policy_id, set_id)
);
)sql";

// The key (site_id, port, tls) lets a port appear once with tls 0 and once with tls 1. Example:
// (3, 443, 1) and (3, 443, 0) can both exist, but a second (3, 443, 1) fails.
const std::string_view k017 = R"sql(
-- 017_site_ports
CREATE TABLE IF NOT EXISTS site_ports (
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  port INTEGER NOT NULL,
  tls INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (site_id, port, tls)
);
CREATE INDEX IF NOT EXISTS idx_site_ports_site ON site_ports(site_id);
)sql";

// The CHECK makes an exclusion name exactly one target, refusing rows with both ids NULL or both
// set. The unique index maps NULL to -1 because SQLite counts NULLs as distinct, which would let
// one exclusion be stored twice.
const std::string_view k018 = R"sql(
-- rules a particular site does not apply
CREATE TABLE IF NOT EXISTS site_rule_exclusions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  external_id INTEGER,
  rule_id INTEGER REFERENCES waf_rules(id) ON DELETE CASCADE,
  path_prefix TEXT NOT NULL DEFAULT '',
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK ((external_id IS NULL) <> (rule_id IS NULL))
);
CREATE INDEX IF NOT EXISTS idx_exclusions_site ON site_rule_exclusions(site_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_exclusions_unique ON site_rule_exclusions(
  site_id, IFNULL(external_id, -1), IFNULL(rule_id, -1), path_prefix);
)sql";

// An index on (detection, timestamp) lets SQLite filter on detection and range or order by
// timestamp from the same index.
const std::string_view k019 = R"sql(
-- what the WAF would have done, when it did not do it
ALTER TABLE traffic_events ADD COLUMN detection TEXT;
CREATE INDEX IF NOT EXISTS idx_traffic_detection ON traffic_events(detection, timestamp);
)sql";

// Both assignments in one UPDATE read the row as it was before the statement, so cloned_from_set
// receives the old rule_set even though rule_set becomes NULL in the same SET.
const std::string_view k020 = R"sql(
-- where a clone came from
ALTER TABLE waf_rules ADD COLUMN cloned_from_set TEXT;
UPDATE waf_rules SET cloned_from_set = rule_set, rule_set = NULL
  WHERE cloned_from_external_id IS NOT NULL AND rule_set IS NOT NULL;
)sql";

// The index is rebuilt with client_cidr folded in, NULL read as '', so one rule and path can be
// excluded once per client range, with NULL and '' counting as the same range. The unguarded
// CREATE relies on the DROP just before it.
const std::string_view k021 = R"sql(
-- which clients an exclusion applies to
ALTER TABLE site_rule_exclusions ADD COLUMN client_cidr TEXT;
DROP INDEX IF EXISTS idx_exclusions_unique;
CREATE UNIQUE INDEX idx_exclusions_unique ON site_rule_exclusions(
  site_id, IFNULL(external_id, -1), IFNULL(rule_id, -1), path_prefix, IFNULL(client_cidr, ''));
)sql";

// Accounts in use become administrators: demoting them would lock their owners out.
const std::string_view k022 = R"sql(
-- roles, an enabled flag, and a way to end a session
ALTER TABLE users ADD COLUMN role TEXT NOT NULL DEFAULT 'admin';
ALTER TABLE users ADD COLUMN enabled INTEGER NOT NULL DEFAULT 1;
ALTER TABLE users ADD COLUMN session_epoch INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN last_login TEXT;
CREATE INDEX IF NOT EXISTS idx_users_role ON users(role, enabled);
)sql";

// name is UNIQUE across the table, not per site, so a hostname can be an alias of one site only.
const std::string_view k023 = R"sql(
-- additional hostnames a site answers for
CREATE TABLE IF NOT EXISTS site_aliases (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  name TEXT NOT NULL UNIQUE
);
CREATE INDEX IF NOT EXISTS idx_site_aliases_site ON site_aliases(site_id);
)sql";

// ip is unique across the whole table here and list_type is limited to 'allow' or 'block'; k027
// and k029 later rebuild this table per policy.
const std::string_view k024 = R"sql(
-- IP allow and block lists
CREATE TABLE IF NOT EXISTS ip_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ip TEXT NOT NULL UNIQUE,
  list_type TEXT NOT NULL CHECK (list_type IN ('allow', 'block')),
  reason TEXT,
  added_by TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_ip_rules_type ON ip_rules(list_type);
)sql";

// Adds one to config_generation row 1. The leading space lets it follow a table name, and the
// trailing newline separates one CREATE TRIGGER from the next when several are concatenated.
#define MORVANE_GEN_BODY " BEGIN UPDATE config_generation SET value = value + 1 WHERE id = 1; END;\n"
// Expands by string-literal concatenation, so t must be a literal. Example: "sites" yields
// gen_sites_insert, gen_sites_update and gen_sites_delete; SQLite triggers fire once per row, so
// an UPDATE touching 3 sites rows raises the counter by 3.
#define MORVANE_GEN_TRIGGERS(t)                                                              \
  "CREATE TRIGGER IF NOT EXISTS gen_" t "_insert AFTER INSERT ON " t MORVANE_GEN_BODY       \
  "CREATE TRIGGER IF NOT EXISTS gen_" t "_update AFTER UPDATE ON " t MORVANE_GEN_BODY       \
  "CREATE TRIGGER IF NOT EXISTS gen_" t "_delete AFTER DELETE ON " t MORVANE_GEN_BODY

// CHECK (id = 1) allows a single row, seeded at 0 by INSERT OR IGNORE before this script's
// triggers exist, so creating it moves nothing.
const std::string_view k025 =
    "-- a counter that moves whenever inspection's configuration does\n"
    "CREATE TABLE IF NOT EXISTS config_generation (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  value INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "INSERT OR IGNORE INTO config_generation (id, value) VALUES (1, 0);\n"
    MORVANE_GEN_TRIGGERS("waf_rules") MORVANE_GEN_TRIGGERS("policies") MORVANE_GEN_TRIGGERS("sites");

// enabled is limited to 0 or 1 and response to 'challenge' or 'block'; a new row starts disabled
// with 'challenge'.
const std::string_view k026 = R"sql(
-- published IP lists: what the operator has decided about each
CREATE TABLE IF NOT EXISTS ip_list_feeds (
  id TEXT PRIMARY KEY,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  response TEXT NOT NULL DEFAULT 'challenge' CHECK (response IN ('challenge', 'block')),
  changed_by TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
)sql";

// Run inside one transaction. policy_rule_exclusions is created without IF NOT EXISTS so that the
// script can never run twice over. A repeated copy is skipped, which keeps the older exclusion.
const std::string_view k027 = R"sql(
-- IP lists and rule exclusions belong to a policy
CREATE TABLE policy_rule_exclusions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  external_id INTEGER,
  rule_id INTEGER REFERENCES waf_rules(id) ON DELETE CASCADE,
  path_prefix TEXT NOT NULL DEFAULT '',
  client_cidr TEXT,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  CHECK ((external_id IS NULL) <> (rule_id IS NULL))
);
CREATE INDEX idx_policy_exclusions_policy ON policy_rule_exclusions(policy_id);
CREATE UNIQUE INDEX idx_policy_exclusions_unique ON policy_rule_exclusions(
  policy_id, IFNULL(external_id, -1), IFNULL(rule_id, -1), path_prefix, IFNULL(client_cidr, ''));
INSERT INTO policy_rule_exclusions (policy_id, external_id, rule_id, path_prefix, client_cidr, note, created_at)
  SELECT s.waf_policy_id, e.external_id, e.rule_id, e.path_prefix, e.client_cidr,
         CASE WHEN e.note = '' THEN 'Moved from site ' || s.server_name
              ELSE e.note || ' (moved from site ' || s.server_name || ')' END,
         e.created_at
  FROM site_rule_exclusions e JOIN sites s ON s.id = e.site_id
  WHERE s.waf_policy_id IS NOT NULL
  ORDER BY e.id
  ON CONFLICT DO NOTHING;
DROP TABLE site_rule_exclusions;
CREATE TABLE ip_rules_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  ip TEXT NOT NULL,
  list_type TEXT NOT NULL CHECK (list_type IN ('allow', 'block')),
  reason TEXT,
  added_by TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (policy_id, ip)
);
INSERT INTO ip_rules_new (policy_id, ip, list_type, reason, added_by, created_at)
  SELECT p.id, r.ip, r.list_type, r.reason, r.added_by, r.created_at
  FROM policies p CROSS JOIN ip_rules r
  ORDER BY p.id, r.id;
DROP TABLE ip_rules;
ALTER TABLE ip_rules_new RENAME TO ip_rules;
CREATE INDEX idx_ip_rules_policy ON ip_rules(policy_id);
CREATE TABLE ip_list_feeds_new (
  policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  response TEXT NOT NULL DEFAULT 'challenge' CHECK (response IN ('challenge', 'block')),
  changed_by TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (policy_id, id)
);
INSERT INTO ip_list_feeds_new (policy_id, id, enabled, response, changed_by, updated_at)
  SELECT p.id, f.id, f.enabled, f.response, f.changed_by, f.updated_at
  FROM policies p CROSS JOIN ip_list_feeds f
  ORDER BY p.id, f.id;
DROP TABLE ip_list_feeds;
ALTER TABLE ip_list_feeds_new RENAME TO ip_list_feeds;
)sql";

// Expands to nine CREATE TRIGGER statements, three per named table; each uses IF NOT EXISTS, so a
// trigger of the same name already present is left unchanged.
const std::string_view k028 =
    "-- IP lists and exclusions move the configuration generation too\n"
    MORVANE_GEN_TRIGGERS("policy_rule_exclusions") MORVANE_GEN_TRIGGERS("ip_rules")
    MORVANE_GEN_TRIGGERS("ip_list_feeds");

// Two partial unique indexes stand in for one UNIQUE: SQLite treats NULLs as distinct in UNIQUE,
// which would let one address onto the every-policy list twice.
const std::string_view k029 = R"sql(
-- an IP list entry can belong to every policy
CREATE TABLE ip_rules_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  policy_id INTEGER REFERENCES policies(id) ON DELETE CASCADE,
  ip TEXT NOT NULL,
  list_type TEXT NOT NULL CHECK (list_type IN ('allow', 'block')),
  reason TEXT,
  added_by TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO ip_rules_new (id, policy_id, ip, list_type, reason, added_by, created_at)
  SELECT id, policy_id, ip, list_type, reason, added_by, created_at FROM ip_rules ORDER BY id;
DROP TABLE ip_rules;
ALTER TABLE ip_rules_new RENAME TO ip_rules;
CREATE INDEX idx_ip_rules_policy ON ip_rules(policy_id);
CREATE UNIQUE INDEX idx_ip_rules_one_per_policy ON ip_rules(policy_id, ip) WHERE policy_id IS NOT NULL;
CREATE UNIQUE INDEX idx_ip_rules_one_everywhere ON ip_rules(ip) WHERE policy_id IS NULL;
CREATE TABLE ip_list_feeds_new (
  policy_id INTEGER REFERENCES policies(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK (enabled IN (0, 1)),
  response TEXT NOT NULL DEFAULT 'challenge' CHECK (response IN ('challenge', 'block')),
  changed_by TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);
INSERT INTO ip_list_feeds_new (policy_id, id, enabled, response, changed_by, updated_at)
  SELECT policy_id, id, enabled, response, changed_by, updated_at FROM ip_list_feeds;
DROP TABLE ip_list_feeds;
ALTER TABLE ip_list_feeds_new RENAME TO ip_list_feeds;
CREATE UNIQUE INDEX idx_ip_list_feeds_one_per_policy ON ip_list_feeds(policy_id, id)
  WHERE policy_id IS NOT NULL;
CREATE UNIQUE INDEX idx_ip_list_feeds_one_everywhere ON ip_list_feeds(id) WHERE policy_id IS NULL;
)sql";

// The single row is never deleted, so there is no delete trigger; the seed row goes in before the
// triggers exist, so a fresh database keeps the counter at 0.
const std::string_view k030 =
    "-- a country rule can apply to every policy\n"
    "CREATE TABLE IF NOT EXISTS geoip_everywhere (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  mode TEXT NOT NULL DEFAULT 'off' CHECK (mode IN ('off', 'block', 'allow')),\n"
    "  countries TEXT NOT NULL DEFAULT '',\n"
    "  changed_by TEXT,\n"
    "  updated_at TEXT NOT NULL DEFAULT (datetime('now'))\n"
    ");\n"
    "INSERT OR IGNORE INTO geoip_everywhere (id, mode, countries) VALUES (1, 'off', '');\n"
    "CREATE TRIGGER IF NOT EXISTS gen_geoip_everywhere_update AFTER UPDATE ON geoip_everywhere"
    MORVANE_GEN_BODY
    "CREATE TRIGGER IF NOT EXISTS gen_geoip_everywhere_insert AFTER INSERT ON geoip_everywhere"
    MORVANE_GEN_BODY;

// Each site's target becomes one upstreams row with weight 1 and enabled 1, copied in site id
// order; the copy must come before DROP COLUMN, after which target no longer exists. UNIQUE
// (site_id, url) keeps a site from listing one URL twice.
const std::string_view k031 = R"sql(
-- a site can have more than one upstream
CREATE TABLE upstreams (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  site_id INTEGER NOT NULL REFERENCES sites(id) ON DELETE CASCADE,
  url TEXT NOT NULL,
  weight INTEGER NOT NULL DEFAULT 1 CHECK (weight >= 1),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (site_id, url)
);
CREATE INDEX idx_upstreams_site ON upstreams(site_id);
INSERT INTO upstreams (site_id, url, weight, enabled) SELECT id, target, 1, 1 FROM sites ORDER BY id;
ALTER TABLE sites DROP COLUMN target;
ALTER TABLE traffic_events ADD COLUMN upstream TEXT;
)sql";

// affinity is limited to 0 or 1 and starts at 0 on every existing site.
const std::string_view k032 = R"sql(
-- session affinity, per site
ALTER TABLE sites ADD COLUMN affinity INTEGER NOT NULL DEFAULT 0 CHECK (affinity IN (0, 1));
)sql";

// Keyed by (policy_id, set_id), so one saved version per policy and set can exist and a second
// plain INSERT for the pair fails.
const std::string_view k033 = R"sql(
-- the version an update replaced, kept so it can be put back
CREATE TABLE IF NOT EXISTS policy_rule_set_previous (
  policy_id INTEGER NOT NULL REFERENCES policies(id) ON DELETE CASCADE,
  set_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  replaced_by INTEGER NOT NULL,
  rules TEXT NOT NULL,
  taken_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (policy_id, set_id)
);
)sql";

// The rules are not put back: a policy with none of a set's rules got there on purpose.
const std::string_view k034 = R"sql(
-- forget a rule set a policy holds none of
DELETE FROM policy_rule_sets WHERE NOT EXISTS (
  SELECT 1 FROM waf_rules r
  WHERE r.policy_id = policy_rule_sets.policy_id AND r.rule_set = policy_rule_sets.set_id);
DELETE FROM policy_rule_set_previous WHERE NOT EXISTS (
  SELECT 1 FROM policy_rule_sets s
  WHERE s.policy_id = policy_rule_set_previous.policy_id AND s.set_id = policy_rule_set_previous.set_id);
)sql";

// A certificate moves the counter only through its PEM: renewal bookkeeping writes the ACME columns
// daily, and emptying every cache for a timestamp would cost a reload for nothing.
const std::string_view k035 =
    "-- what the proxy reads to route a request moves the generation too\n"
    MORVANE_GEN_TRIGGERS("upstreams") MORVANE_GEN_TRIGGERS("site_aliases")
    "CREATE TRIGGER IF NOT EXISTS gen_certs_insert AFTER INSERT ON certs" MORVANE_GEN_BODY
    "CREATE TRIGGER IF NOT EXISTS gen_certs_update AFTER UPDATE OF cert_pem, key_pem ON certs"
    MORVANE_GEN_BODY
    "CREATE TRIGGER IF NOT EXISTS gen_certs_delete AFTER DELETE ON certs" MORVANE_GEN_BODY;

// smart_protect is limited to 0 or 1 and starts at 0 on every existing policy.
const std::string_view k036 = R"sql(
-- Smart Protect, per policy
ALTER TABLE policies ADD COLUMN smart_protect INTEGER NOT NULL DEFAULT 0 CHECK (smart_protect IN (0, 1));
)sql";

// backend_tls_insecure is limited to 0 or 1 and starts at 0 on every existing site.
const std::string_view k037 = R"sql(
-- a site may reach an HTTPS backend without checking its certificate
ALTER TABLE sites ADD COLUMN backend_tls_insecure INTEGER NOT NULL DEFAULT 0
  CHECK (backend_tls_insecure IN (0, 1));
)sql";

// Seeds '1' when any user row exists and '0' when users is empty, so a fresh database gets '0';
// INSERT OR IGNORE leaves a stored value untouched.
const std::string_view k038 = R"sql(
-- whether the tutorial opens after an administrator signs in
INSERT OR IGNORE INTO settings (key, value)
  SELECT 'tutorial_hidden', CASE WHEN EXISTS (SELECT 1 FROM users) THEN '1' ELSE '0' END;
)sql";

}  // namespace db::scripts
