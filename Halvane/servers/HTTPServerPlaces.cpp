/*
 * Keeps each connection's place in a map keyed by its address, with what it waits for, since when,
 * when it was last served, its admission order and whether its peer is favoured. placeFor() and
 * makeRoom() choose who gives way through first(), which picks the lowest (order, admitted) pair
 * among eligible places and, unless told otherwise, passes over favoured peers and those whose
 * answer is not known yet, asking as it goes. A place given way stays in the map, left out of
 * held(), until remove() erases it and lowers the leaving count.
 */
#include "servers/HTTPServerPlaces.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

void HTTPServerPlaces::add(Id id, double now) {
  Place place;
  place.since = place.servedAt = now;
  // The running count breaks ties in first(): of two places with equal order, the one admitted
  // earlier wins.
  place.admitted = ++admitted_;
  places_[id] = place;
}

void HTTPServerPlaces::waits(Id id, Wait wait, double since) {
  auto it = places_.find(id);
  if (it == places_.end()) return;
  it->second.wait = wait;
  it->second.since = since;
}

void HTTPServerPlaces::served(Id id, double now) {
  if (auto it = places_.find(id); it != places_.end()) it->second.servedAt = now;
}

void HTTPServerPlaces::served(Id id, double now, Wait wait) {
  auto it = places_.find(id);
  if (it == places_.end()) return;
  it->second.servedAt = it->second.since = now;
  it->second.wait = wait;
}

void HTTPServerPlaces::remove(Id id) {
  auto it = places_.find(id);
  if (it == places_.end()) return;
  // Keeps leaving_ equal to the number of entries marked leaving, so held() stays right.
  if (it->second.leaving) --leaving_;
  places_.erase(it);
}

void HTTPServerPlaces::ask(Id id) {
  if (auto it = places_.find(id); it != places_.end()) (void)favoured(id, it->second);
}

void HTTPServerPlaces::askAll() {
  for (auto& [id, place] : places_)
    if (!place.asked) (void)favoured(id, place);
}

void HTTPServerPlaces::settleFavoured(Id id, bool isFavoured) {
  if (auto it = places_.find(id); it != places_.end()) it->second.favoured = isFavoured ? 1 : 0;
}

std::optional<bool> HTTPServerPlaces::favoured(Id id, Place& place) {
  // Asked at most once per place: an open answer (nullopt) leaves favoured at -1 and sets asked,
  // so only settleFavoured() can fill it in later.
  if (place.favoured < 0 && !place.asked) {
    place.asked = true;
    // With no callback every peer counts as not favoured.
    std::optional<bool> answer = isFavoured_ ? isFavoured_(id) : std::optional<bool>(false);
    if (answer) place.favoured = *answer ? 1 : 0;
  }
  if (place.favoured < 0) return std::nullopt;
  return place.favoured == 1;
}

HTTPServerPlaces::Id HTTPServerPlaces::first(const std::function<bool(const Place&)>& eligible, const Order& order,
                                             bool favouredToo) {
  std::unordered_set<Id> notKnown;  // passed over this time only
  for (;;) {
    Id best = nullptr;
    Place* bestPlace = nullptr;
    for (auto& [id, place] : places_) {
      // Leaving places are never chosen twice; favoured places and those passed over as unknown in
      // this call are skipped unless favouredToo.
      if (place.leaving || (!favouredToo && (place.favoured == 1 || notKnown.count(id))) || !eligible(place)) continue;
      // At the same time, the one let in first.
      if (!bestPlace || std::pair(order(place), place.admitted) < std::pair(order(*bestPlace), bestPlace->admitted)) {
        best = id;
        bestPlace = &place;
      }
    }
    // A favoured peer found first is passed over, and the next one looked for; so is one
    // whose answer is not known yet, which may be favoured.
    if (!best || favouredToo) return best;
    // Asking here may record the answer; a favoured answer sets favoured to 1, so the next pass
    // skips it, and an unknown one goes into notKnown, so each pass drops the best and the loop
    // ends.
    const std::optional<bool> isFavoured = favoured(best, *bestPlace);
    if (isFavoured == false) return best;
    if (!isFavoured) notKnown.insert(best);
  }
}

HTTPServerPlaces::Id HTTPServerPlaces::giveWay(Id id) {
  // The id always comes from first(), so the look-up finds an existing place.
  places_[id].leaving = true;
  ++leaving_;
  return id;
}

HTTPServerPlaces::Id HTTPServerPlaces::giveWayByWaiting(double now) {
  // For example, with now at 10 a place waiting since 9 or earlier qualifies; one since 9.5 does
  // not.
  const double evictableBefore = now - kEvictableAfterWaiting;
  const Order since = [](const Place& p) { return p.since; };
  Id id = first([&](const Place& p) { return p.wait != Wait::Nothing && p.since <= evictableBefore; }, since, false);
  if (!id) {
    const auto unfinished = [](const Place& p) { return !p.leaving && p.wait == Wait::Unfinished; };
    const size_t count = static_cast<size_t>(
        std::count_if(places_.begin(), places_.end(), [&](const auto& entry) { return unfinished(entry.second); }));
    // With a bound of 100, 50 unfinished places give 100 >= 100, so the oldest unfinished one goes
    // however young; the max keeps a bound of 0 from matching zero unfinished places.
    if (count * 2 >= std::max<size_t>(bound_, 1)) id = first(unfinished, since, false);
  }
  return id ? giveWay(id) : nullptr;
}

HTTPServerPlaces::Decision HTTPServerPlaces::placeFor(double now, const std::function<bool()>& newcomerIsFavoured) {
  // A free place: nobody gives way.
  if (held() < bound_) return {true, nullptr};
  if (Id id = giveWayByWaiting(now)) return {true, id};
  if (newcomerIsFavoured && newcomerIsFavoured()) {
    // The other peer served least recently; when every place is a favoured peer's, the one
    // that has waited longest.
    Id id = first([](const Place&) { return true; }, [](const Place& p) { return p.servedAt; }, false);
    if (!id) {
      const double evictableBefore = now - kEvictableAfterWaiting;
      // Every other place is favoured, so favoured ones are now eligible, but only those that have
      // waited long enough.
      id = first([&](const Place& p) { return p.wait != Wait::Nothing && p.since <= evictableBefore; },
                 [](const Place& p) { return p.since; }, true);
    }
    if (id) return {true, giveWay(id)};
  }
  return {false, nullptr};
}

HTTPServerPlaces::Id HTTPServerPlaces::makeRoom(double now) { return giveWayByWaiting(now); }
