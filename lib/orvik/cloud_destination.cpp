/*
 * Defines equality of two cloud destinations as equality of every field, stream key included; a
 * field added to the struct must be added here too, or changes to it go unnoticed.
 */
#include "orvik/cloud_config.h"

bool CloudDestination::operator==(const CloudDestination& o) const
{
    return type == o.type && description == o.description && destination == o.destination && showClass == o.showClass
        && showClassName == o.showClassName && url == o.url && streamKey == o.streamKey && extraValue == o.extraValue
        && selectedQuality == o.selectedQuality && c2cProgressiveUpload == o.c2cProgressiveUpload
        && c2cRecordMode == o.c2cRecordMode && c2cSupportsUpTo4k == o.c2cSupportsUpTo4k
        && supportsHEVC == o.supportsHEVC;
}
