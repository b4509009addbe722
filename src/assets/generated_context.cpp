/*
 * Builds the manifest from the stored asset set on each call.
 */
#include "shell/manifest.h"

namespace voxhaven {

Manifest generated_context() { return build_manifest(stored_asset_set()); }

}  // namespace voxhaven
