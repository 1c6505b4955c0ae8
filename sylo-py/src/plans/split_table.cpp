// How each plan class divides among workers: by blocks of frames whose
// results join (frames), by blocks of frames whose sums add (sums), by shares
// of its atoms or groups over every frame (atoms), or not at all, with why.
//
// A frames entry says how the blocks' results join: "a" an array of frames
// along its first axis (concatenated), "a1" along its second, "l" a list of
// per-frame items, "i" a list of positions counted through the frames, "o"
// offsets into per-frame lists, "n" a frame count (added), "t" frame times
// (frames without a time at their run positions, which each block counts on
// from the blocks before), "p" the same where a block without any time gives
// None (a trajectory's time_ps), "=" the same in
// every block (given once), "dssp" DSSP's class shares (counted again from
// the joined codes), "t(...)" a tuple and "d{key:rule,...}" a dict of such
// rules (keys not named: "=").
#include <algorithm>
#include <array>

#include "plans/plan_surface.hpp"

namespace sylo::py {

namespace {

constexpr SplitKind F = SplitKind::Frames, S = SplitKind::Sums, A = SplitKind::Atoms,
                    N = SplitKind::None;

// Reasons shared by several classes.
constexpr const char* kRunsOn =
    "its state runs from frame to frame: each frame's result depends on the frames before it";
constexpr const char* kLags =
    "its lag correlations pair frames of different blocks, and its groups do not sum apart";
constexpr const char* kAllPairs = "it compares every frame with every other frame";
constexpr const char* kRandom = "it draws its random numbers in one stream through the frames";
constexpr const char* kWhole =
    "its result is taken over all the frames at once (averages, fits or extremes of the run), "
    "and it hands back no partial sums to combine";
constexpr const char* kNoFrames =
    "its run takes no frame numbers (frame_indices), by which a split run gives each block "
    "its frames";

// Join rules of the trajectory dictionaries and of the lipid tables (a column per frame).
constexpr const char* kTrajectory = "d{coords:a,box:a,time_ps:p}";
constexpr const char* kLipid = "d{values:a1,frames:i}";

constexpr std::array kTable = std::to_array<SplitEntry>({
    {"PyRgPlan", F, "a"},
    {"PyRadgyrPlan", F, "a"},
    {"PyRadgyrTensorPlan", F, "a"},
    {"PyShapeDescriptorsPlan", F, "a"},
    {"PyRmsdPlan", F, "a"},
    {"PySymmRmsdPlan", F, "a"},
    {"PyDistanceRmsdPlan", N, kNoFrames},
    {"PyPairwiseRmsdPlan", N, kAllPairs},
    {"PyTrajectoryClusterPlan", N, kAllPairs},
    {"PyMatrixPlan", N, kNoFrames},
    {"PyPcaPlan", S, ""},
    {"PyAnalyzeModesPlan", S, ""},
    {"PyProjectionPlan", S, ""},
    {"PyRmsdPerResPlan", F, "t(=,a)"},
    {"PyDridPlan", F, "a"},
    {"PyRmsfPlan", S, ""},
    {"PyBfactorsPlan", S, ""},
    {"PyAtomicFluctPlan", S, ""},
    {"PyAtomicAdpPlan", S, ""},
    {"PyDistancePlan", F, "a"},
    {"PyDistanceVectorPlan", F, "a"},
    {"PyMultiDistancePlan", F, "a"},
    {"PyDistanceCenterToPointPlan", F, "a"},
    {"PyDistanceCenterToReferencePlan", F, "a"},
    {"PyLowestCurvePlan", N, kWhole},
    {"PyVectorPlan", F, "a"},
    {"PyMultiVectorPlan", F, "a"},
    {"PyGetVelocityPlan", N, kRunsOn},
    {"PyRunningAveragePlan", N, kRunsOn},
    {"PyRunningAverageTrajectoryPlan", N, kRunsOn},
    {"PySetVelocityPlan", N, kRandom},
    {"PyPairwiseDistancePlan", F, "a"},
    {"PyPairListDistancePlan", F, "a"},
    {"PyAnglePlan", F, "a"},
    {"PyMultiAnglePlan", F, "a"},
    {"PyDihedralPlan", F, "a"},
    {"PyMultiDihedralPlan", F, "a"},
    {"PyDihedralRmsPlan", F, "a"},
    {"PyPuckerPlan", F, "a"},
    {"PyRotateDihedralPlan", F, "a"},
    {"PyRotateDihedralTrajectoryPlan", F, kTrajectory},
    {"PySetDihedralPlan", F, "a"},
    {"PySetDihedralTrajectoryPlan", F, kTrajectory},
    {"PyCheckChiralityPlan", F, "a"},
    {"PyMindistPlan", F, "a"},
    {"PyHausdorffPlan", F, "a"},
    {"PyCheckStructurePlan", F, "a"},
    {"PyAtomMapPlan", F, "a"},
    {"PyPermuteDihedralsPlan", F, "a"},
    {"PyFixImageBondsPlan", F, "a"},
    {"PyFixImageBondsTrajectoryPlan", F, kTrajectory},
    {"PyRandomizeIonsPlan", N, kRandom},
    {"PyRandomizeIonsTrajectoryPlan", N, kRandom},
    {"PyClosestAtomPlan", F, "a"},
    {"PySearchNeighborsPlan", F, "a"},
    {"PySearchNeighborListPlan", F, "d{offsets:o,indices:a,counts:a,frames:n}"},
    {"PyWatershellPlan", F, "a"},
    {"PyClosestPlan", F, "a"},
    {"PyClosestCoordsPlan", F, kTrajectory},
    {"PyNativeContactsPlan", F, "a"},
    {"PyCenterTrajectoryPlan", F, "a"},
    {"PyCenterTrajectoryOutputPlan", F, kTrajectory},
    {"PyTranslatePlan", F, "a"},
    {"PyTransformPlan", F, "a"},
    {"PyTransformTrajectoryPlan", F, kTrajectory},
    {"PyRotatePlan", F, "a"},
    {"PyScalePlan", F, "a"},
    {"PyImagePlan", N, kNoFrames},
    {"PyImageTrajectoryPlan", F, kTrajectory},
    {"PyAutoImagePlan", F, "a"},
    {"PyAutoImageTrajectoryPlan", F, kTrajectory},
    {"PyReplicateCellPlan", F, "a"},
    {"PyVolumePlan", F, "a"},
    {"PyXtalSymmPlan", F, "a"},
    {"PyStripPlan", F, "a"},
    {"PyStripTrajectoryPlan", F, kTrajectory},
    {"PyMeanStructurePlan", S, ""},
    {"PyAverageFramePlan", S, ""},
    {"PyMakeStructurePlan", S, ""},
    {"PyCenterOfMassPlan", F, "a"},
    {"PyCenterOfGeometryPlan", F, "a"},
    {"PyDistanceToPointPlan", F, "a"},
    {"PyDistanceToReferencePlan", F, "a"},
    {"PyPrincipalAxesPlan", F, "t(a,a)"},
    {"PyAlignPlan", N, kNoFrames},
    {"PySuperposeTrajectoryPlan", F, kTrajectory},
    {"PySuperposePlan", F, "a"},
    {"PyRotationMatrixPlan", F, "a"},
    {"PyAlignPrincipalAxisPlan", N, kNoFrames},
    {"PyMsdPlan", A, ""},
    {"PyAtomicCorrelationPlan", A, ""},
    {"PyVelocityAutoCorrPlan", A, ""},
    {"PyVanHovePlan", N, kLags},
    {"PyCrossCorrelationPlan", N, kLags},
    {"PyWaveletPlan", N, kWhole},
    {"PySurfPlan", F, "a"},
    {"PyMolSurfPlan", F, "a"},
    {"PyTorsionDiffusionPlan", N, kLags},
    {"PyToroidalDiffusionPlan", N, kLags},
    {"PyMultiPuckerPlan", F, "a"},
    {"PyNmrIredPlan", N, kLags},
    {"PyRotAcfPlan", N, kLags},
    {"PyConductivityPlan", N, kLags},
    {"PyCurrentPlan", N, kLags},
    {"PyDielectricPlan", N, kLags},
    {"PyBundlePlan", N, kWhole},
    {"PyWaterOrderPlan", S, ""},
    {"PyHydrationOrderPlan", S, ""},
    {"PyHelixOrientationPlan", N, kRunsOn},
    {"PySolventOrientationPlan", N, kWhole},
    {"PySolventPolarizationPlan", N, kWhole},
    {"PyNematicOrderPlan", F, "t(t,a)"},
    {"PyDipoleMomentPlan", F, "t(t,a)"},
    {"PyDipoleAlignmentPlan", N, kWhole},
    {"PyIonPairCorrelationPlan", N, kLags},
    {"PySaltBridgePlan", N, kWhole},
    {"PyStructureFactorPlan", N, kWhole},
    {"PyDockingPlan", N, kWhole},
    {"PyWaterCountPlan", S, ""},
    {"PyRamaPlan", F, "d{phi:a,psi:a}"},
    {"PyDsspPlan", F, "t(=,a,l,n,=,dssp)"},
    {"PyKabschSanderPlan", F, "d{energies:a,rows:n}"},
    {"PyHelixPlan", N, kWhole},
    {"PyMdmatPlan", S, ""},
    {"PyGistGridPlan", S, ""},
    {"PyGistDirectPlan", S, ""},
    {"PyHydrophobicDefectPlan", N, kWhole},
    {"PyLipidLeafletPlan", F, kLipid},
    {"PyLipidCurvedLeafletPlan", F, kLipid},
    {"PyLipidZPositionPlan", F, kLipid},
    {"PyLipidZThicknessPlan", F, kLipid},
    {"PyLipidZAnglePlan", F, kLipid},
    {"PyLipidAreaPlan", F, kLipid},
    {"PyLipidFlipFlopPlan", N, kRunsOn},
    {"PyLipidNeighbourPlan", F, kLipid},
    {"PyLipidNeighbourMatrixPlan", F, kLipid},
    {"PyLipidLargestClusterPlan", F, kLipid},
    {"PyLipidMembraneThicknessPlan", F, kLipid},
    {"PyLipidRegistrationPlan", F, kLipid},
    {"PyLipidMsdPlan", N, kLags},
    {"PyLipidSccPlan", F, kLipid},
    {"PyCountInVoxelPlan", S, ""},
    {"PyDensityPlan", S, ""},
    {"PyVolmapPlan", S, ""},
    {"PyDensityMapPlan", S, ""},
    {"PyLinearDensityPlan", S, ""},
    {"PyPotentialPlan", S, ""},
    {"PyFreeVolumePlan", S, ""},
    {"PyBondiFfvPlan", N, kRandom},
    {"PyEquipartitionPlan", N, kWhole},
    {"PyHbondPlan", F, "t(t,a)"},
    {"PyRdfPlan", S, ""},
    {"PyPairDistPlan", S, ""},
    {"PyPairDistDynamicPlan", S, ""},
    {"PyPairDistanceExtremaPlan", F, "a"},
    {"PyEndToEndPlan", N, kNoFrames},
    {"PyContourLengthPlan", N, kNoFrames},
    {"PyChainRgPlan", N, kNoFrames},
    {"PyBondLengthDistributionPlan", N, kWhole},
    {"PyBondAngleDistributionPlan", N, kWhole},
    {"PyPersistenceLengthPlan", N, kWhole},
});

}  // namespace

const SplitEntry& split_entry(std::string_view class_name) {
  static const SplitEntry unknown{"", SplitKind::None, "it is not known to split"};
  for (const auto& e : kTable)
    if (class_name == e.name) return e;
  return unknown;
}

const char* split_kind_text(SplitKind k) {
  switch (k) {
    case SplitKind::Frames:
      return "frames";
    case SplitKind::Sums:
      return "sums";
    case SplitKind::Atoms:
      return "atoms";
    case SplitKind::None:
      break;
  }
  return nullptr;
}

}  // namespace sylo::py
