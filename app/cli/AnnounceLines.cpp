/*
 * Turns the changing status of the network announcement into printed lines. Follow installs a
 * handler that holds `this` and drops changes until Begin has set Begun; Begin then tells the
 * state of that moment. Both hold Lock while Tell compares the status with Last, skips what adds
 * nothing and pushes the line to Output.
 */
#include "AnnounceLines.h"

#include "AnnounceTexts.h"
#include "LineOutput.h"

std::string TAnnounceLines::LineFor(const TAnnounceStatus& Status) {
  switch (Status.State) {
    case TAnnounceState::Announced: return FormatText(SAnnounced, Status.ServiceName);
    case TAnnounceState::Waiting: return SNotAnnounced.Text();
    case TAnnounceState::Failed: return SAnnounceRefused.Text();
    case TAnnounceState::Off:
    case TAnnounceState::Registering: break;
  }
  return {};
}

void TAnnounceLines::Follow(TNetworkAnnounce& Announce) {
  Announce.OnChange = [this](const TAnnounceStatus& Status) {
    std::lock_guard<std::mutex> Guard(Lock);
    if (Begun) Tell(Status);
  };
}

void TAnnounceLines::Begin(const TNetworkAnnounce& Announce) {
  std::lock_guard<std::mutex> Guard(Lock);
  Begun = true;
  Tell(Announce.Status());
}

void TAnnounceLines::Tell(const TAnnounceStatus& Status) {
  // Registering and back says nothing new; a name taken again after a clash does.
  if (Status.State == TAnnounceState::Registering || Status.State == TAnnounceState::Off) return;
  // The states skipped above leave Last alone, so Waiting, Registering, Waiting prints one line.
  if (Status.State == Last && Status.State != TAnnounceState::Announced) return;
  Last = Status.State;
  Output.Push(LineFor(Status));
}
