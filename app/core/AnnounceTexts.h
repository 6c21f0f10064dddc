// Texts about the share's announcement on the local network, for both front ends.
#pragma once

#include "IdGlobal.h"

inline const TResourceString SAnnounceItem{"SAnnounceItem", "&Anunciar en la red"};
inline const TResourceString SAnnounced{"SAnnounced", "Anunciado en la red local como «%s»."};
inline const TResourceString SNotAnnounced{"SNotAnnounced",
    "Sin anunciar en la red local: el servicio Avahi no está disponible; se anunciará en cuanto aparezca."};
inline const TResourceString SAnnounceRefused{"SAnnounceRefused",
    "Sin anunciar en la red local: Avahi rechazó el anuncio."};
