/*
 * Picks the title and body of a switched-off notice by component and variant, in the given locale.
 */
#include "app/setup/SwitchedOffNoticeText.h"

namespace qm {

std::pair<std::string, std::string> switchedOffNoticeText(OffNoticeComponent component,
                                                          SwitchedOffNoticeVariant variant,
                                                          MacAppStrings::Locale locale) {
  using MacAppStrings::Key;
  const bool service = component == OffNoticeComponent::blockingService;
  // Grace notices come ready-made as a pair from MacAppStrings, with the grace line already joined
  // to the body; the plain variant is put together below from two separate keys.
  if (variant == SwitchedOffNoticeVariant::grace) {
    return service ? MacAppStrings::blockingServiceOffGraceNotice(locale)
                   : MacAppStrings::contentFilterOffGraceNotice(locale);
  }
  return {MacAppStrings::text(service ? Key::blockingServiceOffTitle : Key::contentFilterOffTitle,
                              locale),
          MacAppStrings::text(service ? Key::blockingServiceOffBody : Key::contentFilterOffBody,
                              locale)};
}

} // namespace qm
