"""Plain-Python transcription of the three callables of quillfern_evaluate.

This file is a statement-by-statement rendering of ``aann``, ``isnumber`` and
``main`` as the extension module runs them.  It serves two purposes:

* a baseline for the benchmarks (what the same work costs in the interpreter);
* a differential oracle for the tests (same inputs, same outputs).

The extension module never imports it.

The trailing ``# NNN`` comment of a statement is the line number that the
module's own traceback entries carry for that statement ("quillfern_evaluate"
lines: ``aann`` 39-98, ``isnumber`` 100-107, ``main`` 109-213).

Helpers are read as module globals at each use, exactly as the module reads
its own attributes: ``np``, ``random``, ``json``, ``requests``, ``traceback``,
``config``, ``PCA_Test``, ``AANN_SF_SBSRB``, ``aann`` and ``isnumber``.  The
first five are imported here.  The three deployment siblings are *not*
imported at load time; a caller either binds them as attributes of this
module before calling ``main``/``aann``::

    import transcription
    transcription.config = my_config             # needs ._CLEAN_IP
    transcription.PCA_Test = my_store            # get_model_by_ID, ...
    transcription.AANN_SF_SBSRB = my_routine     # the routine itself

or calls ``load_siblings()`` on a machine where the real deployment modules
are importable.  An unbound sibling surfaces as a NameError at its first use
(inside ``main`` that becomes the usual failure record).

Runs unchanged on Python 3.6 and 3.11.
"""

import json
import random
import traceback

import numpy as np
import requests

__all__ = ["aann", "isnumber", "main", "load_siblings", "quote_query_value"]


def load_siblings():
    """Import the deployment's sibling modules by name and bind them here.

    ``PCA_Test`` and ``config`` are bound as modules; ``AANN_SF_SBSRB`` is
    bound to the routine of that name taken from the module of that name.
    """
    global PCA_Test, config, AANN_SF_SBSRB
    import PCA_Test as _store
    import config as _settings
    from AANN_SF_SBSRB import AANN_SF_SBSRB as _routine
    PCA_Test = _store
    config = _settings
    AANN_SF_SBSRB = _routine


# Bytes that stand for themselves in a query value; every other byte of the
# UTF-8 form is written as %XX (upper-case hex).  Keeps '&', '=', '#', '+',
# '%', ';', blanks, line ends and non-ASCII text from breaking the query.
_QUERY_SAFE = frozenset(bytearray(
    b"ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    b"abcdefghijklmnopqrstuvwxyz"
    b"0123456789"
    b"-._~!$'()*,/:@"))


def quote_query_value(text):
    """Percent-encode one substituted query value (UTF-8, upper-case hex)."""
    pieces = []
    for byte in bytearray(text.encode("utf-8")):
        if byte in _QUERY_SAFE:
            pieces.append(chr(byte))
        else:
            pieces.append("%%%02X" % byte)
    return "".join(pieces)


def aann(model, LockVariable, Data_origin, number_sample, number_fault_variable,  # 39
         low_f, high_f, Test_type, Limit_value, time_data, spe_recon,
         expand=True, sort_data=False):
    low_f = np.array(low_f)  # 42
    high_f = np.array(high_f)  # 43
    yy = list(range(Data_origin.shape[0]))  # 44

    if expand:  # 46
        if len(yy) < 1000:  # 47
            random_row = np.array(yy)  # 48
        else:  # 49
            random_row = np.array(random.sample(yy, number_sample))  # 50
        time_original = time_data[random_row, :]  # 51
        Data_origin = Data_origin[random_row, :]  # 52
    else:  # 53
        random_row = np.array(random.sample(yy, number_sample))  # 54
        time_original = time_data[random_row, :]  # 55
        Data_origin = Data_origin[random_row, :]  # 56

    v1 = np.array(model["v1"])  # 58
    v2 = np.array(model["v2"])  # 59
    w1 = np.array(model["w1"])  # 60
    w2 = np.array(model["w2"])  # 61
    sigma = model["sigma"]  # 62
    mindata = model["mindata"]  # 63
    maxdata = model["maxdata"]  # 64
    mm, nn = Data_origin.shape  # 65
    fault_magnitude = []  # 66
    for i in range(mm):  # 67
        magnitude = []  # 68
        for j in range(nn):  # 69
            magnitude.append(np.random.uniform(low_f[j], high_f[j]))  # 70
        fault_magnitude.append(magnitude)  # 71
    fault_magnitude = np.array(fault_magnitude)  # 72
    fault_sample = Data_origin + fault_magnitude  # 73

    (delt_ff, fdr, far, fdr_variable, far_variable, Reconstruction_precision,  # 75
     spe, ReconRes) = AANN_SF_SBSRB(fault_sample, fault_magnitude, v1, v2, w1, w2,
                                    sigma, mindata, maxdata)
    max_recon = ""  # 76-77 (the module's own line lies between 75 and 78)
    time_stamp = time_original.T.tolist()[0]  # 78
    train_mean = model["Train_X_mean"]  # 79
    train_std = model["Train_X_std"]  # 80

    items = [  # 82
        ("fdr", np.around(fdr, decimals=3).tolist()),  # 83
        ("far", np.around(far, decimals=3).tolist()),  # 84
        ("fdr_variable", np.around(fdr_variable, decimals=3).tolist()),  # 85
        ("far_variable", np.around(far_variable, decimals=3).tolist()),  # 86
        ("Reconstruction_precision",
         np.around(Reconstruction_precision, decimals=3).tolist()),  # 87
        ("error_data", delt_ff),  # 88
        ("test_data", fault_sample),  # 89
        ("ReconRes", ReconRes),  # 90
        ("original_line", spe),  # 91
        ("time_stamp", time_stamp),  # 92
        ("max_recon", max_recon),  # 93
        ("mean", train_mean),  # 94
        ("std", train_std),  # 95
    ]  # 96
    result = dict(items)  # 97
    return result  # 98


def isnumber(limits):  # 100
    flag = True  # 101
    for item in limits:  # 102
        item = item.replace("-", "")  # 103
        if not item.isdigit():  # 104
            flag = False  # 105
            break  # 106
    return flag  # 107


def main(info):  # 109
    try:  # 110
        ItemsInfo, SamplingTimePeriods = [], []  # 111
        model_id = info["Model_id"]  # 112
        version = info["version"]  # 113
        if version == "v-test":  # 114
            res = PCA_Test.get_model_by_ID(model_id)  # 115
        else:  # 116
            res = PCA_Test.get_model_by_id_and_version(model_id, version)  # 117
        lock = []  # 118
        point_info = res["pointInfo"]  # 119
        interval = info["Test_Data"]["interval"]  # 120
        for i in range(len(point_info)):  # 121
            try:  # 122
                if point_info[i]["lock"]:  # 123
                    lock.append(i)  # 124
            except:  # 125  (bare on purpose: any failure skips the point)
                pass  # 126

        Test_Data = info["Test_Data"]  # 127
        points = Test_Data["points"].split(",")  # 128
        try:  # 129
            times = Test_Data["time"].split(";")  # 130
            for i in range(len(times)):  # 131
                timess = {}  # 132
                Eachsampletime = times[i].split(",")  # 133
                timess["StartingTime"] = Eachsampletime[0]  # 134
                timess["TerminalTime"] = Eachsampletime[1]  # 135
                SamplingTimePeriods.append(timess)  # 136
        except KeyError:  # 137
            SamplingTimePeriods = [{"StartingTime": period["st"],  # 138
                                    "TerminalTime": period["et"]}
                                   for period in res["trainTime"]]  # 139
        model = res["para"]["Model_info"]  # 140
        condition = info["condition"].replace("=", "==").replace(">=", ">").replace("<=", "<")  # 141
        dead = info["dead"].split(",")  # 142
        limit = info["limit"].split(",")  # 143
        uplower = info["uplow"].split(";")  # 144
        count = 0  # 145
        Constraint = ""  # 146
        for i in range(len(points)):  # 147
            iteminfo = {}  # 148
            iteminfo["ItemName"] = points[i]  # 149
            if dead[i] == "1":  # 150
                iteminfo["ClearDeadZone"] = "true"  # 151
            else:  # 152
                iteminfo["ClearDeadZone"] = "false"  # 153
            if limit[i] == "1":  # 154
                limits = uplower[i].split(",")  # 155
                if isnumber(limits):  # 156
                    count = count + 1  # 157
                    Constraint = Constraint + "[" + points[i] + "]>" + limits[0] + " and " + \
                        "[" + points[i] + "]<" + limits[1] + " and "  # 158-159
            ItemsInfo.append(iteminfo)  # 160
        if count != 0:  # 161
            Constraint = Constraint[:len(Constraint) - 4]  # 162
        else:  # 163
            Constraint = "1==1"  # 164
        Constraint = Constraint + (" and (" + condition + ")")  # 165
        Constraint = Constraint.replace("\n", " ")  # 166

        # Each substituted value is percent-encoded; the host part is not.
        url = ("http://" + format(config._CLEAN_IP, "") +  # 167
               "/qorwebapi/qortime/GetCleaningData?ItemsInfo=%s&SamplingTimePeriods=%s"
               "&Constraint=%s&SamplingPeriod=%s&DCount=6") % (
                   quote_query_value(str(ItemsInfo)),
                   quote_query_value(str(SamplingTimePeriods)),
                   quote_query_value(Constraint),
                   quote_query_value(str(interval)))  # 168
        response = requests.get(url, timeout=getattr(config, "_CLEAN_TIMEOUT", (10, 300)))  # 169
        content = json.loads(response.text)  # 170
        data = np.array(list(content["ClearData"])).T  # 171
        time_data = np.array(list(content["TimeData"])).reshape(data.shape[0], -1)  # 172

        test_type = info["Test_Type"]  # 173
        limit_value = info["Limit_Value"]  # 174
        number_sample = info["number_sample"]  # 175
        try:  # 176
            expand = info["expand"]  # 177
        except KeyError:  # 178
            expand = True  # 179
        spe_recon = False  # 180-182 (the module's own line lies between 179 and 183)
        far, fdr, amplitude = [], [], []  # 183
        recon = []  # 184
        result = {}  # 185
        for i, ass in enumerate(info["assess"]):  # 186
            number_fault_variable = ass["number_fault_variable"]  # 187
            low_f = [float(x) for x in ass["low_f"].split(",")]  # 188
            high_f = [float(x) for x in ass["high_f"].split(",")]  # 189
            result_temp = aann(model, lock, data, number_sample, number_fault_variable,  # 191
                               low_f, high_f, test_type, limit_value, time_data,
                               spe_recon, expand)  # 192
            far.append(result_temp["far"])  # 193
            fdr.append(result_temp["fdr"])  # 194
            recon.append(result_temp["Reconstruction_precision"])  # 195
            t_index = np.nonzero(high_f)[0][0]  # 196
            amplitude.append(high_f[t_index])  # 197
        try:  # 198
            index = Test_Data["time"].index(",")  # 199
            result["time"] = Test_Data["time"][:index]  # 200
        except KeyError:  # 201
            result["time"] = sorted(res["trainTime"], key=lambda x: x["st"])[0]["st"]  # 202
        result["BeforeCleanSamNum"] = content["BeforeCleanSamNum"]  # 203
        result["AfterCleanSamNum"] = content["AfterCleanSamNum"]  # 204
        result["amplitude"] = amplitude  # 205
        result["CleanOrNot"] = True  # 206
        result["far_variable"] = far  # 207
        result["fdr_variable"] = fdr  # 208
        result["Reconstruction_precision"] = recon  # 209
        return result  # 210
    except Exception:  # 211
        msg = traceback.format_exc()  # 212
        return [{"CleanOrNot": False, "msg": msg}]  # 213
