/*
 * Maintains the shared device directory in Redis and publishes on the terminal channels. A device
 * appears in three places, its hash, the ordered list and its instance's set, and each change runs
 * as one Lua script so that other clients never see them half updated. The hash decides who holds
 * a device: scripts compare its owner or instance before they remove an entry, so a late call from
 * a former holder leaves the new entry alone. Registering fills the places, and unregistering,
 * pruning and sweeping empty them.
 */
#include "repositories/redis/xlog_directory.hpp"

#include <charconv>
#include <chrono>
#include <limits>

#include "cache/redisx/redisx.hpp"

namespace redis {

namespace {

// The scripts also get the prefixes as arguments, because they build some keys from uuids and
// instances they find only while running.
constexpr std::string_view kDevicePrefix = "vorratoolbox:xlog:device:";
constexpr std::string_view kSites = "vorratoolbox:xlog:sites";
constexpr std::string_view kInstances = "vorratoolbox:xlog:instances";
constexpr std::string_view kInstancePrefix = "vorratoolbox:xlog:instance:";

std::string DeviceKey(std::string_view uuid) {
  return std::string(kDevicePrefix).append(uuid);
}

std::string InstanceSet(std::string_view instance) {
  return std::string(kInstancePrefix).append(instance).append(":devices");
}

// Drops the script's number. A 0 from kName or kUnregister, meaning that another owner holds the
// entry or that it is gone, therefore counts as success.
Status Done(const Result<int64_t>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// KEYS: device hash, list, the instance's set, instances. ARGV: uuid, instance, owner, sn, now (ms),
// the instance key prefix.
constexpr std::string_view kRegister = R"(
local prev = redis.call('HGET', KEYS[1], 'instance')
if prev and prev ~= ARGV[2] then redis.call('SREM', ARGV[6] .. prev .. ':devices', ARGV[1]) end
redis.call('HSET', KEYS[1], 'instance', ARGV[2], 'owner', ARGV[3], 'sn', ARGV[4])
redis.call('ZADD', KEYS[2], 'NX', ARGV[5], ARGV[1])
redis.call('SADD', KEYS[3], ARGV[1])
redis.call('SADD', KEYS[4], ARGV[2])
return 1)";

// KEYS: device hash. ARGV: owner, sn.
constexpr std::string_view kName = R"(
if redis.call('HGET', KEYS[1], 'owner') ~= ARGV[1] then return 0 end
redis.call('HSET', KEYS[1], 'sn', ARGV[2])
return 1)";

// KEYS: device hash, list, the instance's set. ARGV: uuid, owner.
constexpr std::string_view kUnregister = R"(
if redis.call('HGET', KEYS[1], 'owner') ~= ARGV[2] then return 0 end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('SREM', KEYS[3], ARGV[1])
return 1)";

// KEYS: list, the instance's set, instances. ARGV: instance, device key prefix, then the uuids to keep
// (none: drop all, and the instance itself).
constexpr std::string_view kPrune = R"(
local keep = {}
for i = 3, #ARGV do keep[ARGV[i]] = true end
local n = 0
for _, uuid in ipairs(redis.call('SMEMBERS', KEYS[2])) do
  if not keep[uuid] then
    local key = ARGV[2] .. uuid
    if redis.call('HGET', key, 'instance') == ARGV[1] then
      redis.call('DEL', key)
      redis.call('ZREM', KEYS[1], uuid)
    end
    redis.call('SREM', KEYS[2], uuid)
    n = n + 1
  end
end
if #ARGV == 2 then redis.call('SREM', KEYS[3], ARGV[1]) end
return n)";

// KEYS: instances, list. ARGV: liveness key prefix, device key prefix, instance key prefix.
constexpr std::string_view kSweep = R"(
local n = 0
for _, inst in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[1] .. inst) == 0 then
    local set = ARGV[3] .. inst .. ':devices'
    for _, uuid in ipairs(redis.call('SMEMBERS', set)) do
      local key = ARGV[2] .. uuid
      if redis.call('HGET', key, 'instance') == inst then
        redis.call('DEL', key)
        redis.call('ZREM', KEYS[2], uuid)
        n = n + 1
      end
    end
    redis.call('DEL', set)
    redis.call('SREM', KEYS[1], inst)
  end
end
return n)";

// KEYS: list. ARGV: start, stop, device key prefix. Answers the total, then uuid and sn of each row.
constexpr std::string_view kList = R"(
local out = {redis.call('ZCARD', KEYS[1])}
if tonumber(ARGV[2]) < tonumber(ARGV[1]) then return out end
for _, uuid in ipairs(redis.call('ZRANGE', KEYS[1], ARGV[1], ARGV[2])) do
  out[#out + 1] = uuid
  out[#out + 1] = redis.call('HGET', ARGV[3] .. uuid, 'sn') or ''
end
return out)";

}  // namespace

std::string TerminalCallChannel(std::string_view instance) {
  return std::string("vorratoolbox:xlog:call:").append(instance);
}

std::string TerminalReplyChannel(std::string_view instance) {
  return std::string("vorratoolbox:xlog:reply:").append(instance);
}

// Redis does not keep published messages: with a count of 0 the message is lost, and a later
// subscriber will not get it.
Result<int64_t> PublishTerminal(std::string_view channel, std::string_view message) {
  return redisx::Publish(channel, message);
}

// Overwrites instance, owner and SN whoever held the entry before, which shuts out the former
// owner's later calls. When a device moves from a to b, the script takes it out of a's set and
// adds it to b's. ZADD NX keeps an existing score, so a device that registers again keeps its
// place in the list.
Status RegisterDevice(std::string_view instance, const DirectoryEntry& e) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return Done(redisx::EvalInt(
      kRegister, {DeviceKey(e.uuid), std::string(kSites), InstanceSet(instance), std::string(kInstances)},
      {e.uuid, std::string(instance), e.owner, e.sn, std::to_string(now), std::string(kInstancePrefix)}));
}

// A missing hash has no owner and fails the comparison, so a late call does not bring a removed
// entry back with only an SN.
Status NameDevice(const DirectoryEntry& e) {
  return Done(redisx::EvalInt(kName, {DeviceKey(e.uuid)}, {e.owner, e.sn}));
}

// The instance must be the one the entry was registered for: the script checks the owner, but
// takes the set to clean from this argument.
Status UnregisterDevice(std::string_view instance, const DirectoryEntry& e) {
  return Done(redisx::EvalInt(kUnregister, {DeviceKey(e.uuid), std::string(kSites), InstanceSet(instance)},
                              {e.uuid, e.owner}));
}

// Passing just two arguments is the signal to kPrune: nothing is kept, and the instance leaves the
// set of instances too. A uuid whose hash already names another instance only leaves this set; its
// hash and list row stay.
Status UnregisterInstance(std::string_view instance) {
  return Done(redisx::EvalInt(kPrune, {std::string(kSites), InstanceSet(instance), std::string(kInstances)},
                              {std::string(instance), std::string(kDevicePrefix)}));
}

// With u1 and u2 in the set and only u1 in keep, u2 goes and the instance stays known. A uuid in
// keep that the set lacks is not added; that takes RegisterDevice.
Status PruneInstance(std::string_view instance, const std::vector<std::string>& keep) {
  if (keep.empty()) return UnregisterInstance(instance);
  // The script reads uuids from the third argument on, so these two must come first.
  std::vector<std::string> args{std::string(instance), std::string(kDevicePrefix)};
  args.insert(args.end(), keep.begin(), keep.end());
  return Done(
      redisx::EvalInt(kPrune, {std::string(kSites), InstanceSet(instance), std::string(kInstances)}, args));
}

Result<uint64_t> InstanceDeviceCount(std::string_view instance) {
  auto n = redisx::EvalInt("return redis.call('SCARD', KEYS[1])", {InstanceSet(instance)}, {});
  if (!n) return std::unexpected(n.error());
  return static_cast<uint64_t>(*n);
}

Result<std::optional<std::string>> DeviceInstance(std::string_view uuid) {
  auto v = redisx::HGet(DeviceKey(uuid), "instance");
  // A missing entry or field is an answer, not a failure, so it must be sorted out before the
  // general error check.
  if (!v && v.error().Is(redisx::kNil)) return std::nullopt;
  if (!v) return std::unexpected(v.error());
  return std::move(*v);
}

Result<DirectoryPage> ListDevices(uint64_t start, uint64_t count) {
  // Redis ranges are signed 64-bit: a start beyond them only asks for the total.
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // These defaults ask for the total alone. The script returns before ZRANGE when stop is below
  // start; without that check, -1 would mean the last element and fetch the whole list.
  std::string first = "0", last = "-1";
  if (count > 0 && start <= kMax) {
    first = std::to_string(start);
    // ZRANGE includes its stop, hence the - 1: start 20 and count 10 give 20 to 29. Capping count
    // at kMax - start first keeps the sum from overflowing for a huge count.
    last = std::to_string(std::min(kMax, start + std::min(count, kMax - start) - 1));
  }
  auto out = redisx::EvalStrings(kList, {std::string(kSites)}, {first, last, std::string(kDevicePrefix)});
  if (!out) return std::unexpected(out.error());
  DirectoryPage page;
  if (out->empty()) return page;
  std::from_chars(out->front().data(), out->front().data() + out->front().size(), page.total);
  // Element 0 is the total, then uuid and SN alternate: 2, u1, s1, u2, s2 gives two rows. The
  // owner stays empty.
  for (size_t i = 1; i + 1 < out->size(); i += 2) page.rows.push_back({(*out)[i], (*out)[i + 1], {}});
  return page;
}

// An instance must hold its liveness key for as long as it has devices registered, or a sweep
// drops them. Devices that have since moved to another instance keep their entry and are not
// counted.
Result<int64_t> SweepDeadInstances(std::string_view livenessPrefix) {
  return redisx::EvalInt(
      kSweep, {std::string(kInstances), std::string(kSites)},
      {std::string(livenessPrefix), std::string(kDevicePrefix), std::string(kInstancePrefix)});
}

}  // namespace redis
