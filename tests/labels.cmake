# The labels of the tests, one kind each, so that a part can be run alone:
#   unit    quick checks of our own code: `ctest -L unit` runs in seconds
#   oracle  compared against an outside tool or python module (cjpeg, GDAL, numpy, OpenCV, ...);
#           every python test is one
#   slow    takes more than about five seconds on a developer machine, or does its real work
#           only with TSL_SLOW_TESTS set; a slow oracle test carries both labels
#   fuzz    the libFuzzer runs of fuzz/
# A unit test is named here as "Suite" (all of its tests) or "Suite.Test" (for a
# parameterized test, without its instance and parameter parts); a python test by its ctest
# name, or by that of its file for all of its cases. A test named nowhere is a unit test. Read by CMakeLists.txt and, for the discovered
# unit tests, by ctest itself.

set(TSL_LABEL_ORACLE
  Binary16.RoundsLikeNumpyFloat16 BorrowTest BrightonMatching CameraModel.BrownModelMatchesOpenCv
  CameraModel.DngWarpMatchesTheWarpRectilinearFormula CandidatesTest.NumberedShotIsNoCandidate
  Checksums Cholesky.FactorAndSolveMatchNumpyOnRandomSpdMatrices CollectImages Conformance
  ConformanceTruncated ConvexHull.MatchesShapelyOnRandomPointSets DamagedInputs DecodeEdges
  DecodeJpeg.StreamedDecodesEqualThePlainOrderOfSteps DecodePartial
  DecodeRealData.DronePhotoMatchesDjpegAtFullSize DecodeRealData.FlowerEncodingsDecodeLikeDjpeg
  DecodeRealData.GoSetMatchesItsPngReferences DecodeRealData.ImageRsReferencesAndRefusals
  DensePair.TexturelessOverlapGivesNothing DiagFrameJpeg.RealPhotoRoundTrip
  DiagFrameXmp.PacketIsWellFormedXml
  DiagnosticsZip.ArchiveOfAReportWithoutShotsHoldsTheFixedMembers DngRawFixtures
  DsmTiff.GdalReadsHeightsAndGeoreference EncodeJpeg.QuantTablesEqualCjpegs
  EncodePng.PassesPngcheckAndRoundTripsThroughPil EncodeRoundTrip Entry.StudioRoad
  FeatureRecord.LensTextOfTheKey FeatureStage Filters FlightRender
  Footprint.ObliqueBrownCameraMatchesOpenCvRays
  Footprint.OverlapOfNeighbouringFootprintsMatchesShapely GeneratedPair
  GeoTiffBandSink.TilesAndPreviewRowsReadBackInGdal GeoTiffWriter.GdalReadsWhatWasWritten
  GeoTiffWriter.LargeSparseRasterIsABigTiffThatGdalOpens
  InterruptedBuild.RefusedOutputsAndSizesThatDoNotFit
  IntersectionArea.MatchesShapelyOnRandomPolygons
  JacobiEigen.MatchesNumpyEighOnRandomSymmetricMatrices
  JpegVectorPath.DecodesTheSamePixelsAsThePlainPath JsonPythonOracle
  LabelComponents.AgreesWithOpenCv LjpegDecode.RealStreamsMatchTheirReferences LoadSurface
  LowerUnicode.MatchesPythonForEveryCodePoint MorphMask.AgreesWithOpenCv Npz.RoundTrip
  NullVector9.ReturnsTheEigenvectorOfTheSmallestEigenvalue NumpyOracle PhotoFixtures
  PrepareFeatureImage.AgreesWithNumpyGammaAndOpenCvClahe RcmOrder.GridBandwidthMatchesScipy
  ReadZipMembers.ReadsPythonArchives ResidualModel.AgreesWithNumpyAndScipyLeastSquares
  Resize.AgreesWithOpenCv RobustStatistics SampleU16.AgreesWithOpenCvRemap SeamAnalysisFlight
  SeamFile.ReadsBackInNumpy Sha1.EqualsSha1sumAroundBlockBoundaries SiftOracle
  SmallFlight.GeoTiffOpensInGdal SmallFlight.PreviewsDecodeInDjpegAndPngcheck
  SmallFlight.ReportKeysInOrderForPython SmoothGrid.AgreesWithScipyReflect
  SolveGains.MatchesStackedLeastSquares StageTest
  Surface.GridsUnderTwoByTwoOrWithTheWrongCountAreInternalErrors
  Surface.HeightMatchesScipyRegularGridInterpolator
  TerrainFiles.ArchiveAndRasterReadBackInNumpyAndGdal
  TestCommands.LoadOfAJpegEqualsDjpegThroughTheSrgbTable TieFiles.DumpIsCompactJson TiffOracle
  TiffRealFiles.PixelsEqualTifffileAndLibtiff TwoView.RecoversPlantedModelsAtLeastAsCleanlyAsOpenCv
  UtmForward WriteExifIfd.ExiftoolReadsTheBlock ZipWriter.ArchiveBeyondFourGigabytes
  ZipWriter.ArchivesPassUnzipAndPython ZipWriter.MemberCountsAtTheZip64Limit
  ZipWriter.ReportsTheSystemsErrors ZlibOracle
  Binary16.WidensLikeNumpyFloat16)

set(TSL_LABEL_SLOW
  Binary16.RoundsLikeNumpyFloat16 BrightonMatching CameraModel.BrownModelMatchesOpenCv
  DamagedInputs.IndependentNoisePhotosGetNoTiesAndNoTerrain DamagedInputs.DamagedFeatureCacheEntriesAreMissesInBoundedMemory
  Conformance.MatchesDjpegAtEveryScale DecodeEdges.MatchesDjpegUpToTheLastRowAndColumn
  DecodeRealData.FlowerEncodingsDecodeLikeDjpeg Deflate.InputBeyondTheHashRebaseRoundTrips
  DiskCacheEviction.StoreAfterThirtySecondsRunsTheNextPass DsmTiff.GdalReadsHeightsAndGeoreference
  EncodeRoundTrip.DecodesInDjpegPilAndOurs Entry.StudioRoad
  FeatureStage.DamagedRecordIsExtractedAgain FeatureStage.OneWorkerAndManyGiveTheSameFeatures
  FeatureStage.RecordDecodedWithNumpy Filters.AgreeWithScipyAndOpenCv FlightRender
  Footprint.ObliqueBrownCameraMatchesOpenCvRays GeneratedPair
  GeoTiffBandSink.TilesAndPreviewRowsReadBackInGdal GeoTiffWriter.GdalReadsWhatWasWritten
  GeoTiffWriter.LargeSparseRasterIsABigTiffThatGdalOpens
  LabelComponents.AgreesWithOpenCv
  LjpegDecode.RealStreamsMatchTheirReferences MorphMask.AgreesWithOpenCv
  PrepareFeatureImage.AgreesWithNumpyGammaAndOpenCvClahe
  ResidualModel.AgreesWithNumpyAndScipyLeastSquares Resize.AgreesWithOpenCv
  SampleU16.AgreesWithOpenCvRemap SeamAnalysisFlight.KnownShiftIsMeasured SiftOracle
  SmallFlight.DefaultBuildRunsTheDenseStage
  SmallFlight.FullRoadWithoutDenseStageRendersRefinedPoses SmallFlight.GeoTiffOpensInGdal
  SmallFlight.PlaneSurfaceKeepsThePlaneAfterAdjustment SmallFlight.PlaneReRenderKeepsTheEarlierTerrainModel
  SmallFlight.PhotoHeldOnlyByDenseTiesIsNotUnconnected SmallFlight.PhotoRecordedFacingBackwardsIsTurned
  SmallFlight.TieFileRoundTripKeepsTheTurnedHeadings
  SmallFlight.ReuseOfTheReportGivesAByteIdenticalGeoTiff SmallFlight.ReuseReportsTheCorrectionsOfThePosesItTakes
  SmoothGrid.AgreesWithScipyReflect
  Surface.HeightMatchesScipyRegularGridInterpolator
  TerrainFiles.ArchiveAndRasterReadBackInNumpyAndGdal TiffOracle
  TiffRealFiles.PixelsEqualTifffileAndLibtiff TwoView.RecoversPlantedModelsAtLeastAsCleanlyAsOpenCv
  ZipWriter.ArchiveBeyondFourGigabytes ZipWriter.ArchivesPassUnzipAndPython
  ZipWriter.MemberCountsAtTheZip64Limit ZlibOracle.ZlibStreamsInflateExactly)

# Python tests taking more than about five seconds (builds, browsers, generated flights) or
# doing their real work only with TSL_SLOW_TESTS set.
set(TSL_LABEL_SLOW_PY
  py.adjust.brighton_selfcal_test py.adjust.lens_recovery_test py.adjust.peer_lens_test py.adjust.repeat_days_test
  py.diag.diagnostics_test
  py.adjust.strip_geometry_test py.matching.high_overlap_test py.matching.wrong_pitch_test
  py.matching.turn_photo_test py.matching.wrong_heading_test py.matching.low_ground_test
  py.flow.flow_oracle_test
  py.img.dng.develop_oracle_test
  py.server.dialogs_test.RealDialog.test_pick_dialog_opens_under_a_virtual_display
  py.server.job_flow_test py.server.result_test py.server.scan_test py.surface.terrain_accuracy_test py.surface.terrain_grid_bound_test py.tools.evaluate_test
  py.tools.flightsim_test py.tools.geometry_test py.tools.sample_flight_test.SampleFlightTest.test_generator_remakes_the_sample_exactly
  py.tools.sample_flight_test.SampleFlightTest.test_sample_truth_measures_itself_without_error
  py.server.hardening_test py.web.guard_and_load_test py.web.page_shell_test py.web.page_views_test
  py.web.settings_form_test py.web.usability_test
  py.web.two_windows_test py.web.window_sizes_test py.web.keyboard_test py.web.map_overlay_test
  py.server.two_builds_test
  py.server.slow_clients_test py.web.session_test)
# The studio's paths and its page as a person meets them (a build, a browser).
list(APPEND TSL_LABEL_SLOW_PY py.server.studio_paths_test py.web.user_walk_test)

# Seconds each test of 3 s or more took in whole runs (the median of two CI runs, -j2 on two
# processors of a loaded eight-processor machine, and of one ctest -j4 there), written by
# `.ci/test_costs.py`, which says how to measure them again; the wrong-pitch test builds two
# seeds since, and counts twice its seconds. ctest -j starts the costliest tests first, and a
# fresh checkout (CI) has no timings of an earlier run: without these, or with stale ones, a long
# test started late and ran on alone at the end of the run. A slow test named nowhere counts as
# TSL_SLOW_TEST_COST, a unit test as 0.
set(TSL_TEST_COST
  py.surface.terrain_grid_bound_test.TinyTerrainCell.test_a_millimetre_cell_is_coarsened_and_the_build_finishes=153
  py.matching.turn_photo_test.TurnPhotos=86 py.server.job_flow_test.JobFlow=86
  py.adjust.lens_recovery_test.LensRecovery.test_corners_look_where_the_true_lens_makes_them=120
  py.matching.high_overlap_test.HighForwardOverlap.test_lines_are_tied_with_few_neighbours=70
  py.matching.wrong_pitch_test.WrongRecordedPitch.test_lines_flown_back_and_forth_are_tied_and_the_ground_placed=68
  py.matching.wrong_heading_test=40 py.matching.low_ground_test=30
  py.web.usability_test=67 DamagedInputs.IndependentNoisePhotosGetNoTiesAndNoTerrain=59
  py.web.two_windows_test=56 py.web.page_shell_test=52 py.web.page_views_test=52
  py.surface.terrain_accuracy_test.DefaultBuild.test_ground_and_roofs_land_in_place=36
  py.tools.flightsim_test=36
  py.server.two_builds_test.TwoBuildsIntoOneOutput.test_the_second_build_is_refused_before_its_first_stage=26
  py.web.settings_form_test=24 py.diag.diagnostics_test.DiagnosticsBuild=21
  py.server.slow_clients_test.SlowClients=21 py.tools.geometry_test=21 py.web.session_test=17
  py.adjust.strip_geometry_test.OneStrip.test_photo_spacing_and_smooth_ground_follow_the_truth=16
  py.server.hardening_test.Hardening=13 py.server.studio_paths_test.StudioPaths=13
  SmallFlight.DefaultBuildRunsTheDenseStage=11 py.web.keyboard_test=9 py.server.result_test.Result=8
  py.tools.evaluate_test=8 py.web.user_walk_test=8 py.web.window_sizes_test=8
  DamagedInputs.ImpossibleGeometryIsRefusedOrFallsBackInBoundedMemory=7
  GeoTiffWriter.TaskAlongsideAndTileSamplesLeaveFileUnchanged=7
  SmallFlight.PhotoHeldOnlyByDenseTiesIsNotUnconnected=7 py.server.http_conn_test.HttpConnection=7
  DamagedInputs.DamagedFeatureCacheEntriesAreMissesInBoundedMemory=6
  DamagedInputs.HugeInjectedTiePairIsThinnedInBoundedMemory=6 GeoTiffWriter.GdalReadsWhatWasWritten=6
  SmallFlight.PhotoRecordedFacingBackwardsIsTurned=6 Terrain.GapFillIsTheSameWhateverTheWorkers=6
  py.server.studio_start_test.GpuProbe.test_a_probe_that_hangs_is_killed=6 py.web.guard_and_load_test=6
  ResidualModel.AgreesWithNumpyAndScipyLeastSquares=5 SiftOracle.RealPhotosAgreeWithOpenCV=5
  SmallFlight.TieFileRoundTripKeepsTheTurnedHeadings=5
  py.server.http_conn_test.Limits.test_clients_that_never_read_make_room_after_a_stall=5
  Conformance.MatchesDjpegAtEveryScale=4 DecodeEdges.MatchesDjpegUpToTheLastRowAndColumn=4 Entry.StudioRoad=4
  FlightRender.MultibandMosaicLiesOnTheTruthWithASmallerToneStep=4 SiftOracle.GeneratedImagesAgreeWithOpenCV=4
  SmallFlight.PlaneReRenderKeepsTheEarlierTerrainModel=4 ZlibOracle.ZlibStreamsInflateExactly=4
  py.server.studio_start_test.GpuProbe.test_readings_with_a_field_that_is_not_a_number=4
  BundleAdjust.ReliefStageHoldsExactMetadataOverSlopingHills=3
  DamagedInputs.PhotosAndEntriesEndWithTheirMessageInBoundedMemory=3
  MatchingStage.HeadingCheckTurnsPhotosRecordedBackwards=3
  SmallFlight.PlaneSurfaceKeepsThePlaneAfterAdjustment=3 py.web.map_overlay_test=3)
# The tests that do their real work only with TSL_SLOW_TESTS set, at their seconds then; without
# it they skip at once, wherever they start.
list(APPEND TSL_TEST_COST
  ZipWriter.ArchiveBeyondFourGigabytes=45 DiskCacheEviction.StoreAfterThirtySecondsRunsTheNextPass=31
  Deflate.InputBeyondTheHashRebaseRoundTrips=29 BrightonMatching.EveryPhotoTiedAndOpenCvPairsCovered=25
  BrightonMatching.InliersAgreeWithOpenCv=18
  py.adjust.brighton_selfcal_test.BrightonSelfCalibration.test_sparse_ties_keep_the_lens_near_its_prior=15
  GeoTiffWriter.LargeSparseRasterIsABigTiffThatGdalOpens=6)
set(TSL_SLOW_TEST_COST 3)

foreach(entry IN LISTS TSL_TEST_COST)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 t)
  list(GET entry 1 seconds)
  set("tsl_cost_${t}" ${seconds})
endforeach()
foreach(t IN LISTS TSL_LABEL_ORACLE)
  set("tsl_oracle_${t}" 1)
endforeach()
foreach(t IN LISTS TSL_LABEL_SLOW TSL_LABEL_SLOW_PY)
  set("tsl_slow_${t}" 1)
endforeach()

# The labels of the test `name` into `out`.
function(tsl_test_labels name out)
  if(name MATCHES "^py[.]")
    # py.FOLDER.FILE_test.Class.method: the file stands for all of its cases
    set(key "${name}")
    string(REGEX REPLACE "^(py[.].*_test)([.].*)?$" "\\1" suite "${name}")
    set(labels oracle)
  else()
    # Corpus/Suite.Test/param  # GetParam() = ... -> Suite.Test
    string(REGEX REPLACE "^[A-Za-z0-9_]+/" "" key "${name}")
    string(REGEX REPLACE "^([A-Za-z0-9_]+[.][A-Za-z0-9_]+).*$" "\\1" key "${key}")
    string(REGEX REPLACE "[.].*$" "" suite "${key}")
    if(DEFINED "tsl_oracle_${key}" OR DEFINED "tsl_oracle_${suite}")
      set(labels oracle)
    else()
      set(labels unit)
    endif()
  endif()
  if(DEFINED "tsl_slow_${key}" OR DEFINED "tsl_slow_${suite}")
    list(REMOVE_ITEM labels unit)
    list(APPEND labels slow)
  endif()
  set(${out} "${labels}" PARENT_SCOPE)
endfunction()

# The COST of the test `name` into `out`: its seconds from TSL_TEST_COST, else
# TSL_SLOW_TEST_COST for a slow test, else 0. `labels` are its labels.
function(tsl_test_cost name labels out)
  string(REGEX REPLACE "^[A-Za-z0-9_]+/" "" key "${name}")
  if(name MATCHES "^py[.]")
    string(REGEX REPLACE "^(py[.].*_test)([.].*)?$" "\\1" suite "${name}")
  else()
    string(REGEX REPLACE "^([A-Za-z0-9_]+[.][A-Za-z0-9_]+).*$" "\\1" key "${key}")
    string(REGEX REPLACE "[.].*$" "" suite "${key}")
  endif()
  set(cost 0)
  # list(FIND), not IN_LIST: ctest reads this file without the project's policies.
  list(FIND labels slow slow_at)
  if(DEFINED "tsl_cost_${key}")
    set(cost ${tsl_cost_${key}})
  elseif(DEFINED "tsl_cost_${suite}")
    set(cost ${tsl_cost_${suite}})
  elseif(slow_at GREATER -1)
    set(cost ${TSL_SLOW_TEST_COST})
  endif()
  set(${out} ${cost} PARENT_SCOPE)
endfunction()

# Labels every test of the list variable `tests_var` (the discovered unit tests).
function(tsl_label_tests tests_var)
  foreach(t IN LISTS ${tests_var})
    tsl_test_labels("${t}" labels)
    tsl_test_cost("${t}" "${labels}" cost)
    set_tests_properties("${t}" PROPERTIES LABELS "${labels}" COST ${cost})
  endforeach()
endfunction()
