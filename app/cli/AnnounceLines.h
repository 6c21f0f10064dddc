// The lines a headless run prints about its announcement on the local network: how it stands
// once the start lines are out, then each change (announced, the daemon gone, refused).
#pragma once

#include "NetworkAnnounce.h"

#include <mutex>
#include <string>

class TLineOutput;

class TAnnounceLines {
public:
  /// `AOutput` is borrowed and outlives the announcement.
  explicit TAnnounceLines(TLineOutput& AOutput) : Output(AOutput) {}

  /// From now on each change of `Announce` is told; before Start.
  void Follow(TNetworkAnnounce& Announce);
  /// After the start lines: how it stands now, and every change after it. Before, changes
  /// wait, so that no line of the announcement comes before the start lines.
  void Begin(const TNetworkAnnounce& Announce);

  /// The line for `Status`; empty while it is being registered, or off.
  static std::string LineFor(const TAnnounceStatus& Status);

private:
  void Tell(const TAnnounceStatus& Status);

  TLineOutput& Output;
  std::mutex Lock;
  bool Begun = false;
  TAnnounceState Last = TAnnounceState::Off;
};
