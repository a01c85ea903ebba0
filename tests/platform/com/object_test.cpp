// Reference counting, QueryInterface rules, aggregation, creation and error info.
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "tests/platform/com/test_calc.h"

namespace {

// Aggregates a CTestCalc and hands out its interfaces as its own.
class COuter : public com::ObjectRoot, public ISupportErrorInfo {
public:
    using Interfaces = com::InterfaceList<ISupportErrorInfo>;
    // Creates the inner object aggregated under this object's controlling unknown, asking for
    // IID_IUnknown as aggregation requires; a failure here makes the outer's creation fail too.
    HRESULT FinalConstruct() {
        return com::createInstance<CTestCalc>(controllingUnknown(), IID_IUnknown, inner.putVoid());
    }
    // Dropping the inner pointer destroys the aggregated object, which TearDown's live count
    // checks.
    void FinalRelease() { inner.reset(); }
    // Called for interfaces not in Interfaces; forwarding to the inner object exposes the inner's
    // interfaces as the outer's. With no inner object yet, it gives E_NOINTERFACE.
    HRESULT queryInterfaceFallback(REFIID iid, void** out) {
        return inner ? inner->QueryInterface(iid, out) : E_NOINTERFACE;
    }
    // Answers S_FALSE for every IID, so a test can tell that the outer, not the inner object,
    // handled the call.
    STDMETHODIMP InterfaceSupportsErrorInfo(REFIID) override { return S_FALSE; }
    com::ComPtr<IUnknown> inner;
};

// Release returns the count after decrementing, which equals the count before the AddRef, so the
// probe leaves the object as it was.
ULONG refCount(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

class ObjectTest : public ::testing::Test {
protected:
    // Every test must start with no live CTestCalc and no module lock left over from an earlier
    // test.
    void SetUp() override {
        ASSERT_EQ(testCalcLiveCount(), 0);
        ASSERT_EQ(com::moduleLockCount(), 0);
    }
    void TearDown() override {
        EXPECT_EQ(testCalcLiveCount(), 0) << "an object leaked";
        EXPECT_EQ(com::moduleLockCount(), 0);
        // failConstruct is a static flag shared by all tests, so it is reset here even when the
        // test failed early.
        CTestCalc::failConstruct() = false;
    }
};

TEST_F(ObjectTest, QueryInterfaceFollowsTheRules) {
    com::ComPtr<ITestCalc> calc;
    ASSERT_EQ(com::createInstance<CTestCalc>(nullptr, ITestCalc::kIid, calc.putVoid()), S_OK);
    // Each live object holds one module lock.
    EXPECT_EQ(com::moduleLockCount(), 1);
    EXPECT_EQ(refCount(calc.get()), 1u);

    // Identity: IUnknown is the same pointer whichever interface it comes from.
    com::ComPtr<IUnknown> unk1, unk2;
    com::ComPtr<IDispatch> disp;
    com::ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(calc.as(&unk1), S_OK);
    ASSERT_EQ(calc.as(&disp), S_OK);
    ASSERT_EQ(disp.as(&sei), S_OK);
    ASSERT_EQ(sei.as(&unk2), S_OK);
    EXPECT_EQ(unk1.get(), unk2.get());
    EXPECT_EQ(static_cast<IDispatch*>(calc.get()), disp.get());
    // All interfaces share one count: calc, unk1, unk2, disp and sei make 5.
    EXPECT_EQ(refCount(calc.get()), 5u);  // calc, unk1, unk2, disp, sei

    // Symmetric and transitive.
    com::ComPtr<ITestCalc> again;
    ASSERT_EQ(sei.as(&again), S_OK);
    EXPECT_EQ(again.get(), calc.get());

    // Unknown interface: E_NOINTERFACE with a null out; null out: E_POINTER.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(calc->QueryInterface(IClassFactory::kIid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(calc->QueryInterface(ITestCalc::kIid, nullptr), E_POINTER);
    EXPECT_EQ(com::createInstance<CTestCalc>(nullptr, ITestCalc::kIid, nullptr), E_POINTER);
}

TEST_F(ObjectTest, ReferenceCountIsThreadSafe) {
    com::ComObject<CTestCalc>* obj = nullptr;
    ASSERT_EQ(com::ComObject<CTestCalc>::create(&obj), S_OK);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([obj] {
            // 4 threads each pair 20000 AddRef and Release calls; a non-atomic count would drift,
            // and the final Release would not return 0.
            for (int i = 0; i < 20000; ++i) {
                obj->AddRef();
                obj->Release();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(testCalcLiveCount(), 1);
    EXPECT_EQ(obj->Release(), 0u);
}

TEST_F(ObjectTest, FailedFinalConstructDestroysTheObject) {
    // The flag makes FinalConstruct fail with E_ACCESSDENIED; the half-built object must be
    // destroyed and out set to null.
    CTestCalc::failConstruct() = true;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(com::createInstance<CTestCalc>(nullptr, ITestCalc::kIid, &out), E_ACCESSDENIED);
    EXPECT_EQ(out, nullptr);
    com::ComObject<COuter>* outer = nullptr;
    EXPECT_EQ(com::ComObject<COuter>::create(&outer), E_ACCESSDENIED);  // its inner failed
    EXPECT_EQ(outer, nullptr);
}

TEST_F(ObjectTest, AggregatedObjectDelegatesToItsOuter) {
    com::ComObject<COuter>* outer = nullptr;
    ASSERT_EQ(com::ComObject<COuter>::create(&outer), S_OK);
    EXPECT_EQ(testCalcLiveCount(), 1);
    // Two module locks, one for each object.
    EXPECT_EQ(com::moduleLockCount(), 2);  // outer and inner
    IUnknown* outerUnknown = com::identityOf(static_cast<COuter*>(outer));

    // The inner's interfaces come through the outer and count on it.
    com::ComPtr<ITestCalc> calc;
    ASSERT_EQ(outerUnknown->QueryInterface(ITestCalc::kIid, calc.putVoid()), S_OK);
    // References from the inner's interfaces count on the outer: 2 is the outer's own reference
    // plus calc.
    EXPECT_EQ(refCount(outerUnknown), 2u);

    // From the inner interface, IUnknown and the outer's own interfaces are the outer's.
    com::ComPtr<IUnknown> identity;
    ASSERT_EQ(calc.as(&identity), S_OK);
    EXPECT_EQ(identity.get(), outerUnknown);
    com::ComPtr<ISupportErrorInfo> sei;
    ASSERT_EQ(calc.as(&sei), S_OK);
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(ITestCalc::kIid), S_FALSE);  // the outer answers

    // The non-delegating unknown is distinct and has its own count.
    EXPECT_NE(outer->inner.get(), outerUnknown);
    EXPECT_EQ(refCount(outer->inner.get()), 1u);

    LONG sum = 0;
    EXPECT_EQ(calc->Add(2, 3, &sum), S_OK);
    EXPECT_EQ(sum, 5);

    // These pointers count on the outer, so they must be released before the final Release can
    // reach 0.
    identity.reset();
    sei.reset();
    calc.reset();
    EXPECT_EQ(outer->Release(), 0u);  // takes the inner object with it
}

TEST_F(ObjectTest, AggregationRules) {
    com::ComObject<COuter>* outer = nullptr;
    ASSERT_EQ(com::ComObject<COuter>::create(&outer), S_OK);
    IUnknown* outerUnknown = com::identityOf(static_cast<COuter*>(outer));
    void* out = reinterpret_cast<void*>(1);
    // Aggregation asks for IUnknown only.
    EXPECT_EQ(com::createInstance<CTestCalc>(outerUnknown, ITestCalc::kIid, &out),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    // A class that refuses aggregation.
    EXPECT_EQ(com::createInstance<CTestLonely>(outerUnknown, IID_IUnknown, &out),
              CLASS_E_NOAGGREGATION);
    // Stand-alone creation of it is fine.
    com::ComPtr<IUnknown> lonely;
    EXPECT_EQ(com::createInstance<CTestLonely>(nullptr, IID_IUnknown, lonely.putVoid()), S_OK);
    lonely.reset();
    outer->Release();
}

TEST_F(ObjectTest, ClassFactoryCreatesAndLocks) {
    com::ComObject<com::ClassFactory>* factory = nullptr;
    // The factory is built around createInstance<CTestCalc>, which it calls for each
    // CreateInstance.
    ASSERT_EQ(com::ComObject<com::ClassFactory>::create(&factory, &com::createInstance<CTestCalc>),
              S_OK);
    com::ComPtr<ITestCalc> calc;
    EXPECT_EQ(factory->CreateInstance(nullptr, ITestCalc::kIid, calc.putVoid()), S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, ITestCalc::kIid, nullptr), E_POINTER);
    // The live calc still holds a module lock.
    EXPECT_EQ(com::serverCanUnloadNow(), S_FALSE);
    calc.reset();
    // LockServer(TRUE) takes a module lock that outlives the factory's release.
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(com::serverCanUnloadNow(), S_FALSE);  // the lock holds the module
    EXPECT_EQ(com::moduleLockCount(), 1);
    com::moduleLockServer(false);
    // The second unlock finds the count at zero and leaves it there.
    com::moduleLockServer(false);  // an unbalanced unlock is ignored
    EXPECT_EQ(com::serverCanUnloadNow(), S_OK);
}

// ---- error info ---------------------------------------------------------------

TEST(ErrorInfoTest, KeptPerThreadAndTakenOnce) {
    // Clears any error info left on this thread.
    SetErrorInfo(0, nullptr);
    com::setError("CoDevice", ITestCalc::kIid, "Device is busy");

    // Error info is per thread: the new thread sees none, and what it sets never reaches the main
    // thread.
    std::thread other([] {
        IErrorInfo* info = reinterpret_cast<IErrorInfo*>(1);
        EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE);
        EXPECT_EQ(info, nullptr);
        com::setError("Other", IID_IUnknown, "other thread");
    });
    other.join();

    com::ComPtr<IErrorInfo> info;
    // GetErrorInfo hands the object over and clears the thread's slot, so the next call returns
    // S_FALSE.
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    com::Bstr source, description;
    GUID guid{};
    info->GetSource(source.out());
    info->GetDescription(description.out());
    info->GetGUID(&guid);
    EXPECT_EQ(source.utf8(), "CoDevice");
    EXPECT_EQ(description.utf8(), "Device is busy");
    EXPECT_EQ(guid, ITestCalc::kIid);
    EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE);  // taken
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_POINTER);
    EXPECT_EQ(CreateErrorInfo(nullptr), E_POINTER);
}

TEST(ErrorInfoTest, GuardTurnsThrownTextIntoErrorInfo) {
    // std::exception, std::string and string-literal throws become E_FAIL with the text as the
    // description; other types and bad_alloc give E_FAIL with no error info; a body that returns
    // normally gives S_OK.
    struct Case {
        const char* name;
        std::function<void()> body;
        HRESULT hr;
        const char* text;  // null: no error info
    } cases[] = {
        {"exception", [] { throw std::runtime_error("Нет данных для сохранения."); }, E_FAIL,
         "Нет данных для сохранения."},
        {"string", [] { throw std::string("engine is stopped"); }, E_FAIL, "engine is stopped"},
        {"literal", [] { throw "no trigger"; }, E_FAIL, "no trigger"},
        {"other", [] { throw 42; }, E_FAIL, nullptr},
        {"no memory", [] { throw std::bad_alloc(); }, E_FAIL, nullptr},
        {"success", [] {}, S_OK, nullptr},
    };
    for (const Case& c : cases) {
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(com::guarded("CoDevice", ITestCalc::kIid, c.body), c.hr) << c.name;
        EXPECT_EQ(com::currentErrorDescription(), c.text ? c.text : "") << c.name;
    }
    // A body that returns an HRESULT has its value passed through unchanged.
    EXPECT_EQ(com::guarded("CoDevice", ITestCalc::kIid, [] { return S_FALSE; }), S_FALSE);
    SetErrorInfo(0, nullptr);
}

}  // namespace
