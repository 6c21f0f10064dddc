/*
 * Checks the status line that LineFor builds from an announce state, a service name and a host:
 * three states of the table give a Spanish sentence, the announced one quoting the name, and two
 * give no text.
 */
#include "AnnounceLines.h"

#include <gtest/gtest.h>

TEST(AnnounceLines, EachStateSaysItsLineAndRegisteringSaysNothing) {
  struct TCase {
    TAnnounceState State;
    const char* Line;
  };
  const TCase Cases[] = {
      {TAnnounceState::Announced, "Anunciado en la red local como «Tarvelo en mesa #2»."},
      {TAnnounceState::Waiting,
       "Sin anunciar en la red local: el servicio Avahi no está disponible; se anunciará en cuanto aparezca."},
      {TAnnounceState::Failed, "Sin anunciar en la red local: Avahi rechazó el anuncio."},
      {TAnnounceState::Registering, ""},
      {TAnnounceState::Off, ""},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(C.Line);
    EXPECT_EQ(TAnnounceLines::LineFor({C.State, "Tarvelo en mesa #2", "mesa.local"}), C.Line);
  }
}
