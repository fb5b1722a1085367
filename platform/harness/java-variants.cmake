# Makes the class-path variants of the host's Java classes from the full set:
# one without MRCManager, one without UnityPlayer.
file(REMOVE_RECURSE ${OUT}/no-manager ${OUT}/no-unity)
file(COPY ${OUT}/full/ DESTINATION ${OUT}/no-manager)
file(COPY ${OUT}/full/ DESTINATION ${OUT}/no-unity)
file(GLOB manager ${OUT}/no-manager/com/lumo/mrctool/MRCManager*.class)
file(REMOVE ${manager})
file(REMOVE ${OUT}/no-unity/com/unity3d/player/UnityPlayer.class)
