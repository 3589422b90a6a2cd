// A library of component creators, loaded by name at run time by the tests
// of the dynamic creators. Built three times: as "KvDynTest.so", as a library
// whose file name is the 31-character cut of a long component name, and
// without any creator as "KvDynNoProc.so".
#include "../ComponentTestSupport.h"

#ifndef KV_NO_CREATORS

extern "C" Korvel::Component::IUnknown* createKvDynTestObject(const Korvel::Component::ServerInfo*)
{
    return new Korvel::Testing::CTestWidget(1234);
}

// "create" and the first 25 characters of "KvDynTestLongNameForTruncating".
extern "C" Korvel::Component::IUnknown* createKvDynTestLongNameForTrunc(const Korvel::Component::ServerInfo*)
{
    return new Korvel::Testing::CTestWidget(5678);
}

#else

extern "C" int kvDynNoProcMarker()
{
    return 0;
}

#endif
