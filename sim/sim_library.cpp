// Anchor of the lumra_sim library; the components add their sources to it.
namespace lumra::sim {
const char* library_name() { return "lumra_sim"; }
}  // namespace lumra::sim
