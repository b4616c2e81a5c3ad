/*
 * Turns settings text into a SimConfig and remembers the text chosen for the process.
 * KvZelSim_configure() parses its argument only to validate it and then stores the text;
 * currentSimConfig() parses again, from the stored text or else from the environment. A new choice
 * therefore shows only in configurations fetched afterwards. The stored choice is shared between
 * threads under its own mutex.
 */
#include "simconfig.h"

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "forkrule.h"
#include "zelsdk/kvzelsimulator.h"

namespace zelsim {
namespace {

// The settings KvZelSim_configure chose; never destroyed, as the SDK's other statics.
struct Override {
  std::mutex mutex;
  // Tells a chosen empty text, which gives the defaults and hides the environment variable, from
  // no choice at all.
  bool set = false;
  std::string text;
  ForkGuard forkGuard{mutex};
};
Override& chosen() {
  static auto* const o = new Override;
  return *o;
}

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  // Text of blanks alone ends here, so both positions below are valid: " a b " gives b = 1, e = 3
  // and the three characters "a b".
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool toInt(const std::string& s, long long lo, long long hi, long long& out) {
  // strtoll would read an empty string as 0 and stop at its terminator, which the check below
  // would accept.
  if (s.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  // Stopping before the terminator means trailing characters, so "12x" is refused. On failure out
  // keeps its value.
  if (*end != 0 || v < lo || v > hi) return false;
  out = v;
  return true;
}

// "name[:sensor][/every][@ms]", the three parts in any order.
bool parseFault(const std::string& item, std::string& name, SensorFault& f, std::string& error) {
  // For "powerdown:2@500" the first separator is at 9, which ends the name; the loop then reads
  // "2" up to the '@' as the sensor and "500" as the milliseconds. A repeated separator overwrites
  // the earlier value.
  size_t i = item.find_first_of(":/@");
  name = trim(item.substr(0, i));
  while (i != std::string::npos) {
    const char sep = item[i];
    const size_t j = item.find_first_of(":/@", i + 1);
    const std::string value = trim(item.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1));
    long long v = 0;
    const long long hi = sep == ':' ? 63 : sep == '/' ? 1000000 : 3600000;
    // The lower bound is 1 for '/', because faultFor() in simsensor.cpp uses that number as a
    // divisor.
    if (!toInt(value, sep == '/' ? 1 : 0, hi, v)) {
      error = "bad value '" + value + "' in fault '" + item + "'";
      return false;
    }
    (sep == ':' ? f.sensor : sep == '/' ? f.every : f.ms) = static_cast<int>(v);
    i = j;
  }
  return true;
}

bool applyFault(const std::string& item, SimConfig& c, std::string& error) {
  std::string name;
  // Parts left out keep their defaults: all sensors, each packet, 0 ms.
  SensorFault f;
  if (!parseFault(item, name, f, error)) return false;
  if (name == "open-once") {
    c.openFailOnce.push_back(f);
  } else if (name == "open-always") {
    c.openFailAlways.push_back(f);
  } else if (name == "error") {
    // Concerns the manager, so a sensor number has no effect. A time of 0 counts as not given and
    // becomes 200 ms; a later "error" item replaces this one.
    c.errorAtMs = f.ms ? f.ms : 200;
  } else if (name == "powerdown") {
    // Counted from the start of measuring. Where several entries hit one sensor, Sensor::run()
    // uses the last.
    if (f.ms == 0) f.ms = 2000;
    c.powerDown.push_back(f);
  } else if (name == "no-orientation") {
    c.noOrientation.push_back(f);
  } else if (name == "no-calibrated") {
    c.noCalibrated.push_back(f);
  } else if (name == "no-manager") {
    c.noManager = true;
  } else {
    error = "unknown fault '" + name + "'";
    return false;
  }
  return true;
}

}  // namespace

bool anyHits(const std::vector<SensorFault>& faults, int sensor) {
  for (const auto& f : faults)
    if (f.hits(sensor)) return true;
  return false;
}

bool parseSimConfig(const std::string& text, SimConfig& out, std::string& error) {
  // Filled locally and copied out only at the end, so a failed parse leaves the caller's
  // configuration as it was.
  SimConfig c;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, ';')) {
    part = trim(part);
    // Lets a trailing or doubled ';' pass.
    if (part.empty()) continue;
    // Splits at the first '=', so a log path may itself contain '=', though not ';'. A repeated
    // key overrides the earlier one, while fault lists grow.
    const auto eq = part.find('=');
    if (eq == std::string::npos) {
      error = "expected key=value, got '" + part + "'";
      return false;
    }
    const std::string key = trim(part.substr(0, eq)), value = trim(part.substr(eq + 1));
    long long v = 0;
    if (key == "sensors") {
      // The comma expression stores the message and then returns false.
      if (!toInt(value, 0, 64, v)) return error = "sensors must be 0 to 64", false;
      c.sensors = static_cast<int>(v);
    } else if (key == "usb") {
      if (!toInt(value, 0, 8, v)) return error = "usb must be 0 to 8", false;
      c.usb = static_cast<int>(v);
    } else if (key == "seed") {
      if (!toInt(value, 0, INT64_MAX, v)) return error = "seed must be a non-negative integer", false;
      c.seed = static_cast<uint64_t>(v);
    } else if (key == "motion") {
      if (value == "walk") c.motion = Motion::Walk;
      else if (value == "sit") c.motion = Motion::Sit;
      else if (value == "still") c.motion = Motion::Still;
      else return error = "motion must be walk, sit or still", false;
    } else if (key == "noise") {
      if (value != "0" && value != "1") return error = "noise must be 0 or 1", false;
      c.noise = value == "1";
    } else if (key == "connect-ms") {
      if (!toInt(value, 0, 3600000, v)) return error = "connect-ms must be 0 to 3600000", false;
      c.connectMs = static_cast<int>(v);
    } else if (key == "advertise-ms") {
      if (!toInt(value, 0, 10000, v)) return error = "advertise-ms must be 0 to 10000", false;
      c.advertiseMs = static_cast<int>(v);
    } else if (key == "log") {
      c.logPath = value;
    } else if (key == "faults") {
      std::stringstream fs(value);
      std::string item;
      while (std::getline(fs, item, ',')) {
        item = trim(item);
        if (!item.empty() && !applyFault(item, c, error)) return false;
      }
    } else {
      error = "unknown setting '" + key + "'";
      return false;
    }
  }
  out = c;
  return true;
}

bool currentSimConfig(SimConfig& out, std::string& error) {
  std::string text;
  {
    Override& o = chosen();
    // Held only while the text is fetched; parsing needs no lock.
    std::lock_guard<std::mutex> lock(o.mutex);
    if (o.set) {
      text = o.text;
    } else {
      const char* env = std::getenv("OMBRIXZEL_SIM");
      text = env ? env : "";
    }
  }
  if (!parseSimConfig(text, out, error)) {
    error = "OMBRIXZEL_SIM: " + error;
    return false;
  }
  return true;
}

}  // namespace zelsim

int KvZelSim_configure(const char* settings) {
  if (settings) {
    zelsim::SimConfig c;
    std::string error;
    // Refused before anything is stored, so the previous choice stays in force.
    if (!zelsim::parseSimConfig(settings, c, error)) return KRV_INVALIDPARAM;
  }
  zelsim::Override& o = zelsim::chosen();
  std::lock_guard<std::mutex> lock(o.mutex);
  // Null withdraws the choice, and the environment variable applies again.
  o.set = settings != nullptr;
  o.text = settings ? settings : "";
  return KRV_OK;
}

int KvZelSim_checkSettings(const char* settings, KvString* error) {
  zelsim::SimConfig c;
  std::string e;
  const bool ok = zelsim::parseSimConfig(settings ? settings : "", c, e);
  // Written on success too, then with an empty message, which clears what the caller's string
  // held.
  if (error) *error = KvString(e);
  return ok ? KRV_OK : KRV_INVALIDPARAM;
}
