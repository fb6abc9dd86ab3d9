zvx_add_test(tst_devicerecords SOURCES tst_devicerecords.cpp LINKS zvx_devicedata)
# Tables filled to their caps and waits: slow under the sanitizers on a
# loaded machine, so the longest run as parts of their own.
zvx_add_test(tst_deviceitems SOURCES tst_deviceitems.cpp LINKS zvx_devicedata
    PARTS "untoldCountsAreToldOnceTheirWindowEnds" "listsEndingInAnAllClearKeepTheCap"
          "failedRowsGoInOnceThereIsRoom listRowsTakeKeysOfTheirOwn"
          "rowsWaitForTheKeysOfAnEarlierRun" "rowsKeptWhileTheKeysCouldNotBeReadGoAboveThem")
# The stores failing under a device (a file damaged, a table held locked by
# another process) run apart: they wait out SQLite's busy time. So do the
# contexts dying while answered, many threads under the sanitizers.
zvx_add_test(tst_device SOURCES tst_device.cpp LINKS zvx_devicedata TIMEOUT 180
    PARTS "restartAfterTheTreeStoreWasSetAsideWhileRunning aStopWithAnInsertOnItsWayLeavesItsListOutOfTheTree"
          "rowsALockedTableDidNotTakeAtAStopAreStoredAtTheNextStart"
          "aCloudReadNeverTakesRowsItCannotReadForNone aReadOfRowsItCannotReadIsNeverAnsweredAsNone"
          "eachTryOfARowsReadEndsWithinItsTime"
          "aStoredTreeThatCannotBeReadAtAStartIsNeverTakenForNone"
          "contextsDyingWhileAnswered")
zvx_add_test(tst_framewriter SOURCES tst_framewriter.cpp LINKS zvx_devicedata)
zvx_add_test(tst_deviceworkerstore SOURCES tst_deviceworkerstore.cpp LINKS zvx_devicedata)
# A device's trees and rows on a small file system that fills.
zvx_add_test(tst_storeroom SOURCES tst_storeroom.cpp LINKS zvx_devicedata zvx_storage
    WRAPPERS ${PROJECT_SOURCE_DIR}/tests/support/mountns-run.sh
    PARTS "aListWithALostRowIsNotTakenAsStored" "whileFullTheStoreIsAskedOnce")
