# join_engine.cmake - run with cmake -P: joins the engine's module archives into the one object of
# libseam.a and the one of libseam.so, in which only the functions of seam.h are global.
#
# Arguments (-D): LINKER, OBJCOPY, OBJDUMP, SYMBOLS (the file naming the functions of seam.h, one
# a line), WORK (a folder for the steps), STATIC_OBJECT and SHARED_OBJECT (the results), and
# ARCHIVES (the module archives, separated by ';') and LIBRARIES (archives of other libraries,
# zstd's, of which only the members the modules need are joined in).
#
# 1. The archives are linked into one relocatable object, and its section groups are removed
#    (the sections they held stay, as ordinary sections): a group (COMDAT) keeps its name even
#    when its symbols are made local, and a program with a group of the same name
#    (std::min<int>, an inline variable) would make the final link keep the program's and drop
#    the engine's, leaving the engine's references pointing into a discarded section.
# 2. Each function of seam.h is renamed, references included, so that the engine's calls to its
#    own functions go to a name no program can define; then every defined symbol is made local.
# 3. The public names are added back as global symbols at the same places. For libseam.a they
#    are weak: a program that defines a function of the same name (its own checksum_update, say)
#    keeps it for its own calls and still links, while the engine keeps calling its own.
cmake_minimum_required(VERSION 3.25)

set(joined ${WORK}/seam_joined.o)
set(renamed ${WORK}/seam_renamed.o)
set(local ${WORK}/seam_local.o)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "${command} failed (${status}):\n${out}${err}")
    endif()
    set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${WORK})
run(${LINKER} -r -o ${joined} --whole-archive ${ARCHIVES} --no-whole-archive ${LIBRARIES})

file(STRINGS ${SYMBOLS} api)
set(renames "")
foreach(name IN LISTS api)
    string(APPEND renames "${name} seam_engine_own_${name}\n")
endforeach()
file(WRITE ${WORK}/seam_renames.txt "${renames}")
run(${OBJCOPY} --remove-section=.group --redefine-syms=${WORK}/seam_renames.txt ${joined}
    ${renamed})
# None of the listed names is left, so every defined symbol becomes local.
run(${OBJCOPY} --keep-global-symbols=${SYMBOLS} ${renamed} ${local})

# Where each renamed function lies: "VALUE FLAGS SECTION SIZE NAME" lines of objdump -t.
run(${OBJDUMP} -t ${local})
string(REPLACE "\n" ";" table "${run_output}")
set(static_arguments "")
set(shared_arguments "")
foreach(name IN LISTS api)
    set(found "")
    foreach(line IN LISTS table)
        if(line MATCHES "^([0-9a-f]+) .* F ([^ \t]+)[ \t]+[0-9a-f]+ seam_engine_own_${name}$")
            set(found ${CMAKE_MATCH_2}:0x${CMAKE_MATCH_1})
            break()
        endif()
    endforeach()
    if(NOT found)
        message(FATAL_ERROR "seam.h declares ${name}, which the engine does not define")
    endif()
    list(APPEND static_arguments --add-symbol ${name}=${found},global,function,weak)
    list(APPEND shared_arguments --add-symbol ${name}=${found},global,function)
endforeach()
run(${OBJCOPY} ${static_arguments} ${local} ${STATIC_OBJECT})
run(${OBJCOPY} ${shared_arguments} ${local} ${SHARED_OBJECT})
